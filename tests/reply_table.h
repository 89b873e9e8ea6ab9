// One loop for the tables that pin how a command reads a decoded broker
// reply: a status, ok, an error code (and for login a token) in, the
// command's message out.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace kst::test {

struct ReplyCase {
  int status;
  bool ok;
  std::string error;        // the reply's error code
  std::string wantErr;      // the message; "" when the reply is accepted
  std::string token = "t";  // for replies that carry one
};

// Runs replyError(status, reply) for each case over a Reply record filled
// from the case, and compares the message whole.
template <typename Reply, typename ReplyError>
void expectReplyMessages(ReplyError replyError,
                         const std::vector<ReplyCase>& cases) {
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " ok=" + (c.ok ? "1" : "0") + " " +
                 c.error + " token=" + c.token);
    Reply reply;
    reply.OK = c.ok;
    reply.Error = c.error;
    if constexpr (requires { reply.Token; }) reply.Token = c.token;
    const Status err = replyError(c.status, reply);
    EXPECT_EQ(err ? message(*err) : "", c.wantErr);
  }
}

}  // namespace kst::test
