/*
 * Starts the program: --help and --version are answered at once and end it, otherwise MonitorMain
 * takes over with the same arguments. The help text is plain data that repeats facts held in the
 * code. Its grade limits must agree with GradeOf, and its 20-minute lines with SlotOf's 120
 * columns of 10 seconds. Its two provider names must match those that MonitorStartUp registers.
 */
#include "MonitorMain.h"
#include "ProgramInfo.h"

namespace {

// Sondrel --help; answered before Qt starts, so it works without a display.
constexpr char kHelp[] = R"(Usage: Sondrel [/switch:value ...]
       Sondrel --help | --version
Probes the application server every 10 seconds and draws the graded response times
into 20-minute lines, in a window or, without a display or with /console:1, in the
terminal. Switches count at the start of an argument, ignoring case; later ones win.
  /server:<name>                    server name or address
  /port:<port>                      port number
  /provider:<name>                  tcp/ip, or http for the HTTP tunnel; needed (without
                                    it every probe fails: no link has an empty name)
  /timeout:<ms>                     time limit of each probe's exchange (default 15000)
  /systemcode:<code>                system code (default 48)
  /httptunnelurl:<url>              the tunnel's URL
  /httptunnelusername:<user>        user at the tunnel
  /httptunnelpassword:<password>    password at the tunnel
  /httptunnelprotocolversion:<v>    HTTP version of the tunnel requests (default 1.1)
  /httptunnelproxyenabled:1         use the proxy below
  /httptunnelproxyhost:<host>       HTTP proxy
  /httptunnelproxyport:<port>       its port
  /httptunnelproxyuser:<user>       user at the proxy
  /httptunnelproxypass:<password>   password at the proxy
  /file:<file>                      save the grid's lines to this file
  /errorsfile:<file>                save the error list to this file
  /console:1                        run in the terminal, without a window (always
                                    so where there is no display)
  /login:, /channel:, /servicename:, /configenabled:, /localnetworkenabled:
                                    read and kept; no part in the probes
  --help                            print this text
  --version                         print the name and version
Settings: group [48/Login] of $XDG_CONFIG_HOME/Orvane/Zuzozidi.conf (~/.config/...),
then of /etc/xdg/Orvane/Zuzozidi.conf (first folder of $XDG_CONFIG_DIRS); lines key=value,
values literal text; switches win. SIGINT, SIGTERM and SIGHUP save the log and end.
Grid: . <100 ms, - <200, < <500, = <1 s, > <2 s, + <4 s, * 4 s and above, # failed.
)";

}  // namespace

int main(int argc, char** argv) {
  // The condition tests whether there is an answer, not its number, so an exit status of 0 also
  // ends the program here. An empty answer lets the monitor run.
  if (auto done = ovnet::AnswerInfoSwitch(argc, argv, "Sondrel", kHelp)) return *done;
  // The arguments go on as the platform's bytes; ReadFileNames needs them unconverted for "/file:"
  // and "/errorsfile:".
  return ovnet::MonitorMain(argc, argv);
}
