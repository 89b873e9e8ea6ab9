// A test broker, a scratch HOME/TMPDIR and the binary run against them.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "session/session_store.h"
#include "support.h"
#include "testbroker.h"

namespace kst::test {

// The login the test broker accepts by default.
inline const std::string kCredentials =
    R"({"username":"alice","password":"secret"})";

inline const char* kTargetSSH =
    R"({"id":"t-ssh","device_id":"d-ssh","lab_id":"l1","name":"srv1",)"
    R"("lab":"/Shared/lab1.unl","template":"linux","kind":"guest-ssh",)"
    R"("protocol":"ssh","node_number":"3"})";
inline const char* kTargetGateway =
    R"({"id":"t-gw","device_id":"d-gw","lab_id":"l1","name":"gw",)"
    R"("lab":"/Shared/lab1.unl","template":"vyos","kind":"eve-console",)"
    R"("protocol":"","node_number":"","interfaces":[{"interface_id":2,)"
    R"("interface_name":"eth1","network_name":"lan"}]})";
// A target named "node-ID" of the given kind and protocol.
inline std::string targetJSON(const std::string& id, const std::string& kind,
                              const std::string& protocol) {
  return R"({"id":")" + id + R"(","device_id":"d-)" + id +
         R"(","name":"node-)" + id + R"(","lab":"/l","kind":")" + kind +
         R"(","protocol":")" + protocol + R"("})";
}

inline const char* kLab =
    R"({"id":"l1","name":"lab1","node_count":4,"running_count":2,)"
    R"("topology_available":true,"layout_available":false})";

class BrokerTest : public ::testing::Test {
 protected:
  explicit BrokerTest(bool tls = false) {
    testbroker::Options options;
    options.tls = tls;
    broker_ = std::make_unique<testbroker::TestBroker>(options);
    broker_->addAccount("alice", "secret");
  }

  testbroker::TestBroker& broker() { return *broker_; }
  std::string home() const { return dir_.path; }
  std::string sessionFile() const { return configPathFor(dir_.path, ""); }

  RunOptions options(const std::string& input = "") const {
    RunOptions o;
    o.input = input;
    o.env["HOME"] = dir_.path;
    o.env["TMPDIR"] = dir_.path;
    const std::string ca = trustFile_.empty() ? broker_->caFile() : trustFile_;
    if (!ca.empty()) o.env["SSL_CERT_FILE"] = ca;
    return o;
  }

  RunResult run(const std::vector<std::string>& args,
                const std::string& input = "") const {
    return runBinary(args, options(input));
  }

  // Logs alice in through the binary; fails the test when that fails.
  void login() {
    RunResult r = run({"login", "--json", "--server", broker_->url()},
                      R"({"username":"alice","password":"secret"})");
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // The requests the broker saw after the login.
  std::vector<testbroker::Request> requestsSince(std::size_t from) const {
    auto all = broker_->requests();
    return std::vector<testbroker::Request>(all.begin() + from, all.end());
  }

  TempDir dir_;
  std::unique_ptr<testbroker::TestBroker> broker_;
  // The CA the binary trusts instead of the broker's own, when set.
  std::string trustFile_;
};

}  // namespace kst::test
