#pragma once
// The library's failures as the Python exceptions of ovnet._errors.

#include <pybind11/pybind11.h>

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "Tree.h"

namespace ovnet::python {

// What a failure is to a Python caller.
enum class ErrorKind { Plain, Server, Link };

// A classified failure on its way to Python; raised by the bindings, turned into the Python
// exception by the translator the module registers.
struct Failure {
  Failure(ErrorKind kind, std::string message, int32_t code = 0,
          std::optional<MessageRef> answer = std::nullopt)
      : Kind(kind), Message(std::move(message)), Code(code), Answer(std::move(answer)) {}
  ErrorKind Kind = ErrorKind::Plain;
  std::string Message;  // internal text
  int32_t Code = 0;
  std::optional<MessageRef> Answer;
};

// Classify the exception in flight. opened: whether the session was open when the operation
// started (a failure of a closed session is the caller's, not the network's); tunnel:
// whether the link is the HTTP tunnel, whose own failures come as error answers with CODE 18.
Failure Classify(std::exception_ptr error, bool opened, bool tunnel);
// The error answer an answer is, as a Failure (check=True); nothing for a success answer.
std::optional<Failure> CheckedAnswer(const MessageRef& answer, bool tunnel);

// Whether a connection string's provider is the HTTP tunnel.
bool UsesTunnel(std::string_view connectionString);

// The Python exception object of a failure (the GIL held).
py::object ToException(const Failure& failure);

void BindErrors(py::module_& m);

}  // namespace ovnet::python
