// The compiled part of the ovnet package.

#include <pybind11/pybind11.h>

#include "Errors.h"
#include "Session.h"
#include "Tree.h"
#include "ovnetVersion.h"
#include "utuLinkHTTP.h"
#include "utuLinkSock.h"
#include "utuStartup.h"

PYBIND11_MODULE(_ovnet, m) {
  namespace py = pybind11;
  m.doc() = "The ovnet C++ library: sessions, messages and field trees.";
  // What every program does first: the configuration's number format, then the links.
  ovnet::StartUp({{"tcp/ip", &ovnet::utLinkSock::Create}, {"http", &ovnet::utLinkHTTP::Create}});
  m.attr("__version__") = OVNET_VERSION;
  ovnet::python::BindErrors(m);
  ovnet::python::BindTrees(m);
  ovnet::python::BindSession(m);
  ovnet::python::BindAsyncSession(m);
}
