#pragma once
// Entry point of the message model: values and field trees, their XML and wire text
// forms, and messages.

#include "utuFields.h"
#include "utuMessages.h"
