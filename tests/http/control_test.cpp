/*
 * Checks an idle server. /status/ answers with the same JSON as Status(), which starts with Stage
 * 0 and a null Input. /stop/ is refused with 400 and an empty body, and no line is printed.
 */
#include <gtest/gtest.h>

#include "support/fixture.h"
#include "quorrin/json.h"
#include "quorrin/state.h"

namespace {

TEST(ControlEndpoints, IdleStatusAndStopRefused) {
  qtest::TestServer server;
  qtest::CapturedLines lines;
  auto c = server.Client();
  auto st = c->Get("/status/");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, 200);
  EXPECT_EQ(st->get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(st->body, quorrin::ToJson(quorrin::Status()));
  // rfind with position 0 matches only at the start, so this checks that the body begins with the
  // idle record's fields.
  EXPECT_EQ(st->body.rfind("{\"Input\":null,\"Location\":\"\",\"TotalCount\":0,\"Count\":0,\"Sorted\":false,\"Stage\":0,\"Percentage\":0,\"Start\":\"", 0), 0u);
  auto stop = c->Get("/stop/");
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->status, 400);
  EXPECT_EQ(stop->body, "");
  EXPECT_TRUE(lines.Lines().empty());
}

}  // namespace
