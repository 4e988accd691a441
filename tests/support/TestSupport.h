#pragma once
// Checks shared by the suites.

#include <gtest/gtest.h>

#include <string>

// Expect statement to throw exactly the class ExType with exactly the message msg.
#define EXPECT_THROW_MSG(statement, ExType, msg)                                          \
  do {                                                                                    \
    try {                                                                                 \
      statement;                                                                          \
      ADD_FAILURE() << "expected " #ExType " with message \"" << (msg) << "\"";           \
    } catch (const ExType& e_) {                                                          \
      EXPECT_EQ(typeid(e_), typeid(ExType)) << "thrown: " << typeid(e_).name();           \
      EXPECT_EQ(std::string(e_.what()), std::string(msg));                                \
    } catch (const std::exception& e_) {                                                  \
      ADD_FAILURE() << "unexpected exception " << typeid(e_).name() << ": " << e_.what(); \
    }                                                                                     \
  } while (0)
