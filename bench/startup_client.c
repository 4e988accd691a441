/* The smallest client of a whole ovnetcmd run, for the start-up comparison: login, use-case
 * lookup, one request, end of the use case, logout, over one TCP connection, frames built
 * by hand. Usage: startup_client HOST PORT USECASE SERVICE. Exit 0 when every answer has
 * Code 0. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static char buf[65536];
static size_t len;

static void put(const char* bytes, size_t n) {
  memcpy(buf + len, bytes, n);
  len += n;
}
static void number(size_t at, size_t value) {
  char text[11];
  snprintf(text, sizeof text, "%10zu", value);
  memcpy(buf + at, text, 10);
}
static size_t placeholder(void) {
  len += 10;
  return len - 10;
}
static void close_block(size_t at) { number(at, len - at - 10); }

/* A childless field with a text value. */
static void field(const char* name, const char* value) {
  unsigned char lead = (unsigned char)strlen(name);
  put((const char*)&lead, 1);
  put(name, strlen(name));
  size_t body = placeholder(), v = placeholder();
  put(value, strlen(value));
  close_block(v);
  close_block(placeholder());
  close_block(placeholder());
  close_block(body);
}

/* The frame of a request: header, then a null SYSMSG root holding the fields (name, value
 * pairs, NULL-terminated). */
static void request(unsigned seq, unsigned code, unsigned context, const char** fields) {
  len = 49;
  unsigned char lead = 0x80 | 6;
  put((const char*)&lead, 1);
  put("SYSMSG", 6);
  size_t body = placeholder();
  close_block(placeholder());
  close_block(placeholder());
  size_t children = placeholder();
  for (; fields && fields[0]; fields += 2) field(fields[0], fields[1]);
  close_block(children);
  close_block(body);
  char header[50];
  snprintf(header, sizeof header, "@!R %10zu%10u%5u%10u%10u", len, seq, code, context, 0u);
  memcpy(buf, header, 49);
}

static void io(int fd, int write_side) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = write_side ? write(fd, buf + done, len - done) : read(fd, buf + done, len - done);
    if (n <= 0) exit(2);
    done += (size_t)n;
  }
}

/* Send the frame, read the answer; answers its Code, and the value of its UCID field. */
static unsigned exchange(int fd, int* ucid) {
  io(fd, 1);
  len = 49;
  io(fd, 0);
  unsigned total = (unsigned)strtoul(buf + 4, NULL, 10);
  char code_text[6] = {0};
  memcpy(code_text, buf + 24, 5);
  unsigned code = (unsigned)strtoul(code_text, NULL, 10);
  len = total - 49;
  io(fd, 0);
  buf[len] = 0;
  for (size_t i = 0; ucid && i + 25 < len; ++i) {
    if (memcmp(buf + i, "\x04UCID", 5) != 0) continue;
    char value_length[11] = {0};
    memcpy(value_length, buf + i + 15, 10);
    size_t n = strtoul(value_length, NULL, 10);
    char value[16] = {0};
    memcpy(value, buf + i + 25, n < 15 ? n : 15);
    *ucid = atoi(value);
    break;
  }
  return code;
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: %s HOST PORT USECASE SERVICE\n", argv[0]);
    return 2;
  }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {0};
  a.sin_family = AF_INET;
  a.sin_port = htons((unsigned short)atoi(argv[2]));
  inet_pton(AF_INET, argv[1], &a.sin_addr);
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) return 2;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  int session = 0, use_case = 0;
  unsigned failed = 0;
  const char* login[] = {"SYSTEM_CODE", "SIS", "LOGIN",   "ana", "PASSWORD", "segredo",
                         "AUDIT_CONTEXT", "", "CLIENT_VERSION", "", "CHANNEL", "", NULL};
  request(1, 5, 0, login);
  failed |= exchange(fd, &session);
  const char* lookup[] = {"USECASEID", argv[3], "GUIID", argv[3], NULL};
  request(2, 11, (unsigned)session, lookup);
  failed |= exchange(fd, &use_case);
  const char* fields[] = {"NOME", "Ana", NULL};
  request(3, (unsigned)atoi(argv[4]), (unsigned)use_case, fields);
  failed |= exchange(fd, NULL);
  request(4, 4, (unsigned)use_case, NULL);
  failed |= exchange(fd, NULL);
  request(5, 4, (unsigned)session, NULL);
  failed |= exchange(fd, NULL);
  close(fd);
  printf("%s\n", failed ? "failed" : "ok");
  return failed ? 1 : 0;
}
