// AsyncSession for asyncio: every session runs on one background Asio thread, and each
// operation ends by calling a Python callback there (with the GIL) that hands the outcome
// to the asyncio loop thread-safely.

// Asio 1.18's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "Errors.h"
#include "Session.h"
#include "Tree.h"
#include "ovAsyncSession.h"
#include "ovuSessionRules.h"

namespace ovnet::python {

namespace {

namespace asio = boost::asio;

// The one Asio thread, started by the first session and stopped at interpreter exit.
class IoThread {
 public:
  static IoThread& Get() {
    // Never destroyed: handlers still queued at exit may hold Python objects.
    static IoThread* instance = new IoThread();
    return *instance;
  }

  asio::io_context& Context() {
    std::lock_guard lock(lock_);
    if (!thread_.joinable() && !stopped_) {
      thread_ = std::thread([this] { context_.run(); });
    }
    return context_;
  }

  bool Stopped() {
    std::lock_guard lock(lock_);
    return stopped_;
  }

  void Stop() {
    std::thread thread;
    {
      std::lock_guard lock(lock_);
      stopped_ = true;
      work_.reset();
      context_.stop();
      thread = std::move(thread_);
    }
    py::gil_scoped_release unlocked;
    if (thread.joinable()) thread.join();
  }

 private:
  IoThread() = default;
  asio::io_context context_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_{context_.get_executor()};
  std::thread thread_;
  std::mutex lock_;
  bool stopped_ = false;
};

// A Python object that may be released on any thread: it takes the GIL to let go.
class PyRef {
 public:
  explicit PyRef(py::object o) : object_(std::move(o)) {}
  ~PyRef() {
    if (!object_) return;
    py::gil_scoped_acquire gil;
    object_ = py::object();
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  const py::object& Get() const { return object_; }

 private:
  py::object object_;
};

struct Holder {
  explicit Holder(asio::io_context& io) : Session(io.get_executor()) {}
  AsyncSession Session;
  std::atomic<int> Pending{0};
};

struct Outcome {
  std::optional<MessageRef> Answer;
  int32_t Number = 0;
};

using Step = std::function<asio::awaitable<Outcome>(AsyncSession&)>;

// The state an operation's completion needs.
struct Operation {
  std::shared_ptr<Holder> Owner;
  std::shared_ptr<PyRef> Done;
  bool Tunnel = false;
  bool Check = false;
  bool NetworkPhase = true;
};

asio::awaitable<Outcome> RunStep(std::shared_ptr<Operation> op, Step step) {
  // Whether the session was open decides whether a failure is the network's.
  if (!op->NetworkPhase) op->NetworkPhase = op->Owner->Session.Opened();
  co_return co_await step(op->Owner->Session);
}

void Finish(const Operation& op, std::exception_ptr error, Outcome outcome) {
  --op.Owner->Pending;
  py::gil_scoped_acquire gil;
  try {
    py::object exception = py::none();
    py::object result = py::none();
    if (error) {
      exception = ToException(Classify(error, op.NetworkPhase, op.Tunnel));
    } else if (outcome.Answer) {
      std::optional<Failure> failure;
      if (op.Check) failure = CheckedAnswer(*outcome.Answer, op.Tunnel);
      if (failure) {
        exception = ToException(*failure);
      } else {
        result = py::cast(*outcome.Answer);
      }
    } else {
      result = py::int_(outcome.Number);
    }
    op.Done->Get()(exception, result);
  } catch (py::error_already_set& e) {
    e.discard_as_unraisable("ovnet.aio completion");
  }
}

class PyAsyncSession {
 public:
  explicit PyAsyncSession(std::string connectionString)
      : connection_(std::move(connectionString)), tunnel_(UsesTunnel(connection_)) {
    holder_ = std::make_shared<Holder>(IoThread::Get().Context());
  }
  ~PyAsyncSession() {
    // The session is destroyed on its own thread, after any operation still running.
    asio::post(IoThread::Get().Context(), [h = std::move(holder_)] {});
  }
  PyAsyncSession(const PyAsyncSession&) = delete;
  PyAsyncSession& operator=(const PyAsyncSession&) = delete;

  void Open(bool login, py::object done) {
    // A missing login key is raised at once, before any connection is tried.
    if (login) {
      try {
        detail::ReadLoginKeys(connection_);
      } catch (...) {
        throw Classify(std::current_exception(), false, tunnel_);
      }
    }
    std::string cs = connection_;
    Launch(std::move(done), true, false, [cs, login](AsyncSession& s) -> asio::awaitable<Outcome> {
      co_await s.Open(cs, login);
      co_return Outcome{};
    });
  }
  void Login(py::object done) {
    Launch(std::move(done), false, false, [](AsyncSession& s) -> asio::awaitable<Outcome> {
      co_await s.Login();
      co_return Outcome{};
    });
  }
  void Execute(const MessageRef& request, bool check, py::object done) {
    Launch(std::move(done), false, check, [request](AsyncSession& s) -> asio::awaitable<Outcome> {
      std::unique_ptr<mxMessage> answer = co_await s.Execute(request.Get(), false);
      co_return Outcome{Adopt(std::move(answer))};
    });
  }
  void FindUseCase(std::string code, py::object done) {
    Launch(std::move(done), false, false, [code](AsyncSession& s) -> asio::awaitable<Outcome> {
      int32_t id = co_await s.FindUseCase(code);
      co_return Outcome{std::nullopt, id};
    });
  }
  void EndUseCase(int32_t id, py::object done) {
    Launch(std::move(done), false, false, [id](AsyncSession& s) -> asio::awaitable<Outcome> {
      co_await s.EndUseCase(id);
      co_return Outcome{};
    });
  }
  void Logout(py::object done) {
    Launch(std::move(done), false, false, [](AsyncSession& s) -> asio::awaitable<Outcome> {
      co_await s.Logout();
      co_return Outcome{};
    });
  }
  void Close(py::object done) {
    Launch(std::move(done), false, false, [](AsyncSession& s) -> asio::awaitable<Outcome> {
      co_await s.Close();
      // Without a login Close keeps the connection; closing here means closed.
      s.Cancel();
      co_return Outcome{};
    });
  }
  // Close the connection now; a running operation ends with "Operation canceled".
  void Cancel() {
    asio::post(IoThread::Get().Context(), [h = holder_] { h->Session.Cancel(); });
  }

  int Pending() const { return holder_->Pending.load(); }
  // Read on the Asio thread: the session's state belongs to it.
  std::pair<bool, int32_t> State() const {
    // Nothing runs any more after interpreter exit began.
    if (IoThread::Get().Stopped()) return {false, 0};
    std::promise<std::pair<bool, int32_t>> answer;
    asio::post(IoThread::Get().Context(), [&answer, h = holder_] {
      answer.set_value({h->Session.Opened(), h->Session.Context()});
    });
    py::gil_scoped_release unlocked;
    return answer.get_future().get();
  }

 private:
  void Launch(py::object done, bool networkPhase, bool check, Step step) {
    auto op = std::make_shared<Operation>(
        Operation{holder_, std::make_shared<PyRef>(std::move(done)), tunnel_, check, networkPhase});
    ++holder_->Pending;
    asio::co_spawn(IoThread::Get().Context(), RunStep(op, std::move(step)),
                   [op](std::exception_ptr error, Outcome outcome) {
                     Finish(*op, error, std::move(outcome));
                   });
  }

  std::string connection_;
  bool tunnel_ = false;
  std::shared_ptr<Holder> holder_;
};

}  // namespace

void BindAsyncSession(py::module_& m) {
  m.def(
      "_stop_io", [] { IoThread::Get().Stop(); },
      "Stop the background Asio thread (at interpreter exit).");
  py::class_<PyAsyncSession>(m, "_AsyncSession",
                             "The asynchronous session ovnet.aio.Session wraps; every operation "
                             "calls done(exception, result) on the Asio thread.")
      .def(py::init([](const py::str& cs) {
             return std::make_unique<PyAsyncSession>(ToInternal(cs, "the connection string"));
           }),
           py::arg("connection_string"))
      .def("open", &PyAsyncSession::Open, py::arg("login"), py::arg("done"))
      .def("login", &PyAsyncSession::Login, py::arg("done"))
      .def("execute", &PyAsyncSession::Execute, py::arg("request"), py::arg("check"),
           py::arg("done"))
      .def(
          "find_use_case",
          [](PyAsyncSession& s, const py::str& code, py::object done) {
            s.FindUseCase(ToInternal(code, "the use-case code"), std::move(done));
          },
          py::arg("code"), py::arg("done"))
      .def("end_use_case", &PyAsyncSession::EndUseCase, py::arg("use_case_id"), py::arg("done"))
      .def("logout", &PyAsyncSession::Logout, py::arg("done"))
      .def("close", &PyAsyncSession::Close, py::arg("done"))
      .def("cancel", &PyAsyncSession::Cancel)
      .def_property_readonly("pending", &PyAsyncSession::Pending,
                             "Operations started and not yet ended.")
      .def_property_readonly("state", &PyAsyncSession::State,
                             "(opened, context) as the Asio thread sees them.");
}

}  // namespace ovnet::python
