#include "Session.h"

#include <memory>
#include <mutex>
#include <string>

#include "Errors.h"
#include "Tree.h"
#include "acuText.h"
#include "ovuSession.h"
#include "ovuSessionRules.h"
#include "utuSysUtils.h"

namespace ovnet::python {

namespace {

// A blocking session for Python. Every network wait runs without the GIL; a session is used
// by one thread at a time, and a second thread is refused instead of racing it.
class Session {
 public:
  explicit Session(std::string connectionString)
      : connection_(std::move(connectionString)), tunnel_(UsesTunnel(connection_)) {}

  void Open(bool login) {
    // The login keys are the caller's mistake, not the network's: checked while closed.
    if (login) Run(Phase::Caller, [&] { detail::ReadLoginKeys(connection_); });
    Run(Phase::Network, [&] { session_.Open(connection_, login); });
  }

  MessageRef Execute(const MessageRef& request, bool check) {
    MessageRef answer =
        Run(Phase::ByState, [&] { return Adopt(session_.Execute(request.Get(), false)); });
    if (check) {
      if (std::optional<Failure> failure = CheckedAnswer(answer, tunnel_)) throw *failure;
    }
    return answer;
  }

  int32_t FindUseCase(const std::string& code) {
    return Run(Phase::ByState, [&] { return session_.FindUseCase(code); });
  }

  void EndUseCase(int32_t id) {
    Run(Phase::ByState, [&] { session_.EndUseCase(id); });
  }

  // Log out when logged in; the link is released either way. Waits for a call another
  // thread is still running (a Locust user stopped while its call ran closes this way).
  void Close() {
    Run(
        Phase::ByState,
        [&] {
          session_.Close();
          session_.ReleaseLink();
        },
        true);
  }

  // Log in on the open connection; a refused login releases it. A missing login key is the
  // caller's mistake: raised before anything is sent, the session left as it was.
  void Login() {
    Run(Phase::Caller, [&] { detail::ReadLoginKeys(connection_); });
    Run(Phase::ByState, [&] { session_.Login(); });
  }

  // Log out when logged in; the connection stays open.
  void Logout() {
    Run(Phase::ByState, [&] { session_.Logout(); });
  }

  bool Opened() const { return session_.Opened(); }
  int32_t Context() const { return session_.Opened() ? session_.Context() : 0; }
  bool Tunnel() const { return tunnel_; }

 private:
  // Whose a failure is: the caller's, the network's, or the network's when the session was
  // open (a closed session's refusal is the caller's mistake).
  enum class Phase { Caller, Network, ByState };

  // f without the GIL and under the session's lock (waited for when wait, else a second
  // thread is refused); failures classified for Python.
  template <class F>
  auto Run(Phase phase, F&& f, bool wait = false) -> decltype(f()) {
    std::unique_lock lock(busy_, std::defer_lock);
    py::gil_scoped_release unlocked;
    if (wait) {
      lock.lock();
    } else if (!lock.try_lock()) {
      throw Failure{ErrorKind::Plain, "The session is in use by another thread."};
    }
    const bool network = phase == Phase::Network || (phase == Phase::ByState && session_.Opened());
    try {
      return f();
    } catch (...) {
      throw Classify(std::current_exception(), network, tunnel_);
    }
  }

  std::string connection_;
  bool tunnel_ = false;
  ovSession session_;
  std::mutex busy_;
};

}  // namespace

void BindSession(py::module_& m) {
  m.def(
      "quote_connection_value",
      [](const py::str& value) {
        return ToPython(QuoteConnectionValue(ToInternal(value, "a connection value")));
      },
      py::arg("value"),
      "A connection-string value written so that the library reads it back unchanged.");
  m.def(
      "connection_param",
      [](const py::str& connectionString, const py::str& key) -> py::object {
        std::string value;
        if (!GetConnectionParam(ToInternal(connectionString, "the connection string"),
                                ToInternal(key, "a connection key"), value, false)) {
          return py::none();
        }
        return ToPython(value);
      },
      py::arg("connection_string"), py::arg("key"),
      "The value of a key as the library reads it (first match, case ignored), or None.");

  py::class_<Session>(m, "_Session", "The blocking session the Python Session wraps.")
      .def(py::init([](const py::str& cs) {
             return std::make_unique<Session>(ToInternal(cs, "the connection string"));
           }),
           py::arg("connection_string"))
      .def("open", &Session::Open, py::arg("login"))
      .def("execute", &Session::Execute, py::arg("request"), py::arg("check"))
      .def(
          "find_use_case",
          [](Session& s, const py::str& code) {
            return s.FindUseCase(ToInternal(code, "the use-case code"));
          },
          py::arg("code"))
      .def("end_use_case", &Session::EndUseCase, py::arg("use_case_id"))
      .def("login", &Session::Login)
      .def("logout", &Session::Logout)
      .def("close", &Session::Close)
      .def_property_readonly("opened", &Session::Opened)
      .def_property_readonly("context", &Session::Context)
      .def_property_readonly("tunnel", &Session::Tunnel);
}

}  // namespace ovnet::python
