/*
 * Sends calls through one channel whose handler answers, fails, declines or drops each by its
 * method name, and checks what the awaiting caller gets: the value itself, a PlatformException or
 * a MissingPluginException.
 */
#include "platform/method_channel.h"
#include "support/async.h"

#include <gtest/gtest.h>

using namespace korvalen::platform;
using korvalen::test::await;

TEST(MethodChannel, RepliesReachTheCallerAsValueErrorOrMissing) {
    MethodChannel channel(QStringLiteral("test/channel"));
    channel.setMethodCallHandler([](const MethodCall& call, const MethodResult& result) {
        if (call.method == "echo") result.success(call.arguments);
        else if (call.method == "fail") result.error("E1", "went wrong");
        else if (call.method == "silent") {}  // dropped unanswered
        else result.notImplemented();
    });
    EXPECT_EQ(await(channel.invokeMethod("echo", 42)).toInt(), 42);
    EXPECT_THROW(await(channel.invokeMethod("fail")), PlatformException);
    EXPECT_THROW(await(channel.invokeMethod("other")), MissingPluginException);
    EXPECT_THROW(await(channel.invokeMethod("silent")), MissingPluginException);
    // With the handler cleared, even echo, which was answered above, ends in
    // MissingPluginException.
    channel.setMethodCallHandler({});
    EXPECT_THROW(await(channel.invokeMethod("echo", 1)), MissingPluginException);
}
