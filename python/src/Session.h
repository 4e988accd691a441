#pragma once
// The blocking and the asynchronous session for Python.

#include <pybind11/pybind11.h>

namespace ovnet::python {

namespace py = pybind11;

void BindSession(pybind11::module_& m);
void BindAsyncSession(pybind11::module_& m);

}  // namespace ovnet::python
