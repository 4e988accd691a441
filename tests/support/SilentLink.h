#pragma once
// A link that opens anything, sends nowhere and never answers: for tests that need a link
// class but no peer.

#include <memory>
#include <string>
#include <string_view>

#include "utuLink.h"

namespace ovnet::testing {

class SilentLink : public utLinkBasic {
 public:
  static std::unique_ptr<utLinkBasic> Create() { return std::make_unique<SilentLink>(); }
  void Listen() override {}
  std::unique_ptr<utLinkBasic> Accept() override { return nullptr; }
  void Close() override {}
  int32_t Send(const mxMessage&) override { return 0; }
  int32_t Receive(std::unique_ptr<mxMessage>& message) override {
    message.reset();
    return 0;
  }
  void Open(std::string_view) override {}
  std::string GetProviderName() const override { return "silent"; }
  int32_t GetServerTag() const override { return 0; }
};

}  // namespace ovnet::testing
