/*
 * Lets a test drive a blocking or a coroutine session through one interface, picked by MakeDriver
 * from a SessionKind. The blocking driver forwards each call directly. The asynchronous one spawns
 * the session's awaitable on its own io_context, runs that context on the calling thread until the
 * operation has ended, and then returns the value or rethrows the exception. Failures therefore
 * reach the caller as exceptions in both cases, which is what EXPECT_UC expects. The context runs
 * only inside such a call, so an asynchronous session makes no progress between calls.
 */
#pragma once
// One session behind the same blocking calls, whether it is an ovSession or an AsyncSession
// run on an io_context of its own, so that one table of cases runs against both.

// Asio 1.18's awaitable.hpp uses std::exchange without including <utility>.
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>

#include "ovAsyncSession.h"
#include "ovuSession.h"

// Expect statement to raise ucException with that message and error code.
#define EXPECT_UC(statement, msg, code)                                         \
  do {                                                                          \
    try {                                                                       \
      statement;                                                                \
      ADD_FAILURE() << "expected ucException " << (msg);                        \
    } catch (const ucException& e_) {                                           \
      EXPECT_EQ(std::string(e_.what()), std::string(msg));                      \
      EXPECT_EQ(e_.ErrorCode, (code));                                          \
    } catch (const std::exception& e_) {                                        \
      ADD_FAILURE() << "unexpected " << typeid(e_).name() << ": " << e_.what(); \
    }                                                                           \
  } while (0)

namespace ovnet::testing {

enum class SessionKind { Blocking, Async };

inline const char* NameOf(SessionKind kind) {
  return kind == SessionKind::Blocking ? "Blocking" : "Async";
}

class SessionDriver {
 public:
  virtual ~SessionDriver() = default;
  virtual void Open(const std::string& connectionString, bool login) = 0;
  virtual void Login() = 0;
  virtual void Logout() = 0;
  virtual std::unique_ptr<mxMessage> Execute(const mxMessage& request, bool check) = 0;
  virtual int32_t FindUseCase(const std::string& code) = 0;
  virtual void EndUseCase(int32_t useCaseId) = 0;
  virtual void Close() = 0;
  virtual bool Opened() const = 0;
  // Whether the session still holds its connection (ovSession's link).
  virtual bool HasLink() const = 0;
  virtual int32_t Context() const = 0;
};

class BlockingDriver final : public SessionDriver {
 public:
  void Open(const std::string& c, bool login) override { session_.Open(c, login); }
  void Login() override { session_.Login(); }
  void Logout() override { session_.Logout(); }
  std::unique_ptr<mxMessage> Execute(const mxMessage& r, bool check) override {
    return session_.Execute(r, check);
  }
  int32_t FindUseCase(const std::string& code) override { return session_.FindUseCase(code); }
  void EndUseCase(int32_t id) override { session_.EndUseCase(id); }
  void Close() override { session_.Close(); }
  bool Opened() const override { return session_.Opened(); }
  bool HasLink() const override { return session_.Link() != nullptr; }
  int32_t Context() const override { return session_.Context(); }

 private:
  ovSession session_;
};

class AsyncDriver final : public SessionDriver {
 public:
  void Open(const std::string& c, bool login) override { Run(session_.Open(c, login)); }
  void Login() override { Run(session_.Login()); }
  void Logout() override { Run(session_.Logout()); }
  std::unique_ptr<mxMessage> Execute(const mxMessage& r, bool check) override {
    return Run(session_.Execute(r, check));
  }
  int32_t FindUseCase(const std::string& code) override { return Run(session_.FindUseCase(code)); }
  void EndUseCase(int32_t id) override { Run(session_.EndUseCase(id)); }
  void Close() override { Run(session_.Close()); }
  bool Opened() const override { return session_.Opened(); }
  // Gives the same answer as Opened(), so only the blocking driver can show a session that is
  // closed but still holds its link.
  bool HasLink() const override { return session_.Opened(); }
  int32_t Context() const override { return session_.Context(); }

  AsyncSession& Session() { return session_; }

  // Start an operation, run the context until pending() is false or the operation ended,
  // then call between(); then run the operation to its end and answer its result.
  template <class T>
  T RunInterrupted(boost::asio::awaitable<T> operation, const std::function<bool()>& pending,
                   const std::function<void()>& between) {
    // Lives on this stack frame while the completion handler holds a reference to it, so Finish
    // has to run the operation to its end before the frame is left.
    Outcome<T> outcome;
    Spawn(std::move(operation), outcome);
    // A context that ran out of work in an earlier call stays stopped, and run_for would return at
    // once without this restart.
    io_.restart();
    while (!outcome.Done && pending()) io_.run_for(std::chrono::milliseconds(10));
    // Called even when the operation ended before pending() turned false, so it must not assume
    // that something is still in flight.
    between();
    return Finish(outcome);
  }

  template <class T>
  T Run(boost::asio::awaitable<T> operation) {
    Outcome<T> outcome;
    Spawn(std::move(operation), outcome);
    return Finish(outcome);
  }

 private:
  // Done is set on success and on failure alike; Value stays empty when the operation threw, and
  // Error is null when it didn't.
  template <class T>
  struct Outcome {
    bool Done = false;
    std::exception_ptr Error;
    std::optional<T> Value;
  };
  // Stands in for void, which std::optional cannot hold, so operations without a result can share
  // Outcome and Finish.
  struct Nothing {};

  template <class T>
  void Spawn(boost::asio::awaitable<T> operation, Outcome<T>& outcome) {
    boost::asio::co_spawn(io_, std::move(operation), [&outcome](std::exception_ptr e, T value) {
      outcome.Done = true;
      outcome.Error = e;
      // On an exception Asio passes a default-made value along with it, which must not be taken
      // for a result.
      if (!e) outcome.Value.emplace(std::move(value));
    });
  }
  // A separate overload because the handler of an awaitable<void> gets the exception alone, with
  // no value argument.
  void Spawn(boost::asio::awaitable<void> operation, Outcome<Nothing>& outcome) {
    boost::asio::co_spawn(io_, std::move(operation), [&outcome](std::exception_ptr e) {
      outcome.Done = true;
      outcome.Error = e;
    });
  }
  template <class T>
  T Finish(Outcome<T>& outcome) {
    // Needed before each run, since the previous operation left the context stopped. run() then
    // returns only when no work is left, which includes the completion handler that fills outcome.
    io_.restart();
    io_.run();
    // Raises the coroutine's exception on the caller's side with its original type, so ucException
    // and its ErrorCode survive the trip.
    if (outcome.Error) std::rethrow_exception(outcome.Error);
    if constexpr (std::is_same_v<T, Nothing>) {
      return Nothing{};
    } else {
      return std::move(*outcome.Value);
    }
  }
  void Run(boost::asio::awaitable<void> operation) {
    Outcome<Nothing> outcome;
    Spawn(std::move(operation), outcome);
    Finish(outcome);
  }

  // Declared before session_, which takes its executor: the context is built first and destroyed
  // last.
  boost::asio::io_context io_;
  AsyncSession session_{io_.get_executor()};
};

inline std::unique_ptr<SessionDriver> MakeDriver(SessionKind kind) {
  if (kind == SessionKind::Blocking) return std::make_unique<BlockingDriver>();
  return std::make_unique<AsyncDriver>();
}

}  // namespace ovnet::testing
