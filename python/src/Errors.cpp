/*
 * Sorts C++ exceptions into Failure values and turns those into Python exceptions built by
 * ovnet._errors. Classify handles thrown errors and CheckedAnswer handles error answers; both
 * share FromServer, so a server error gets the same kind either way. BindErrors registers the
 * translator for a Failure that leaves a binding.
 */
#include "Errors.h"

#include <stdexcept>

#include "acuText.h"
#include "ovuSession.h"
#include "utuSysUtils.h"

namespace ovnet::python {

namespace {

// The tunnel's own failures (not the server's) come as error answers with this CODE.
constexpr int32_t kTunnelFailureCode = 18;

Failure FromServer(const ucException& e, bool tunnel, std::optional<MessageRef> answer) {
  // Code 18 with tunnel set gives Link; the same 18 without a tunnel stays Server.
  const bool transport = tunnel && e.ErrorCode == kTunnelFailureCode;
  return Failure{transport ? ErrorKind::Link : ErrorKind::Server, e.what(), e.ErrorCode,
                 std::move(answer)};
}

const char* KindName(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Server:
      return "server";
    case ErrorKind::Link:
      return "link";
    case ErrorKind::Plain:
      break;
  }
  return "plain";
}

}  // namespace

Failure Classify(std::exception_ptr error, bool opened, bool tunnel) {
  try {
    std::rethrow_exception(error);
  } catch (const Failure& f) {
    // Already classified: passed on unchanged, so its kind and answer survive a second pass.
    return f;
  } catch (const ucException& e) {
    return FromServer(e, tunnel, std::nullopt);
  } catch (const std::out_of_range& e) {
    // Must precede std::exception, its base, or an open session would turn this into Link.
    return Failure{ErrorKind::Plain, e.what()};
  } catch (const std::exception& e) {
    return Failure{opened ? ErrorKind::Link : ErrorKind::Plain, e.what()};
  }
}

std::optional<Failure> CheckedAnswer(const MessageRef& answer, bool tunnel) {
  try {
    ovSession::CheckAnswer(answer.Get());
  } catch (const ucException& e) {
    return FromServer(e, tunnel, answer);
  }
  return std::nullopt;
}

bool UsesTunnel(std::string_view connectionString) {
  std::string provider;
  GetConnectionParam(connectionString, "provider", provider, false);
  // The match is exact: "HTTP" does not count.
  return provider == "http";
}

py::object ToException(const Failure& failure) {
  py::object answer = failure.Answer ? py::cast(*failure.Answer) : py::none();
  return py::module_::import("ovnet._errors")
      .attr("_make")(KindName(failure.Kind), ToPython(failure.Message), failure.Code, answer);
}

void BindErrors(py::module_&) {
  py::register_exception_translator([](std::exception_ptr p) {
    if (!p) return;
    try {
      // Other exception types escape from here, and pybind11 offers them to the next translator.
      std::rethrow_exception(p);
    } catch (const Failure& f) {
      try {
        py::module_::import("ovnet._errors").attr("_throw")(ToException(f));
      } catch (py::error_already_set& raised) {
        // Leaves the raised exception set as Python's current error, as a translator must.
        raised.restore();
      }
    }
  });
}

}  // namespace ovnet::python
