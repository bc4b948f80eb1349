/*
 * Drives a small user client through the same entry points a program uses, and checks which calls
 * reach a method and where their results arrive. TwoMethodClient picks a table entry and leaves
 * the checking to the base, then records what its methods saw so that the tests can compare. The
 * asynchronous tests first make a real call with a port, since that is how the client comes to
 * hold it; only then can a hand-made reference with the port's id reach it.
 */
#include "kext/kx/user_client.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace kext::kx {
namespace {

// A user client with a two-entry table: selector 0 takes one scalar, selector
// 1 a 4-byte structure; selector 1 also sends an asynchronous result back
// with the structure's first byte.
class TwoMethodClient final : public UserClient {
 public:
  Status externalMethod(std::uint32_t selector, ExternalMethodArguments* arguments,
                        const ExternalMethodDispatch*, Object*, void*) override {
    static const ExternalMethodDispatch kMethods[] = {
        {&TwoMethodClient::Scalar, 1, 0, 0, 0},
        {&TwoMethodClient::Structure, 0, 4, 0, 0},
    };
    // Tested before the table is indexed; the base ignores the selector and could not catch a bad
    // one.
    if (selector >= 2) return kStatusBadArgument;
    // The entry, target and reference passed in are ignored. The object names itself as the
    // target, which is why the casts in the methods below find a TwoMethodClient.
    return UserClient::externalMethod(selector, arguments, &kMethods[selector], this, nullptr);
  }

  int calls = 0;
  std::uint64_t lastScalar = 0;
  Status lastSend = kStatusSuccess;

 private:
  static Status Scalar(Object* target, void*, ExternalMethodArguments* arguments) {
    auto* self = SafeMetaCast<TwoMethodClient>(target);
    ++self->calls;
    // No check is needed here: the entry demands exactly one scalar, and the base refuses a null
    // pointer with a count above zero.
    self->lastScalar = arguments->scalarInput[0];
    return kStatusSuccess;
  }
  static Status Structure(Object* target, void*, ExternalMethodArguments* arguments) {
    auto* self = SafeMetaCast<TwoMethodClient>(target);
    ++self->calls;
    std::uint64_t first = static_cast<const std::uint8_t*>(arguments->structureInput)[0];
    // Sent from inside the call itself. That works because the port is already kept and the base
    // holds no lock while the method runs.
    self->lastSend = self->sendAsyncResult64(arguments->asyncReference, kStatusSuccess, &first, 1);
    return kStatusSuccess;
  }
};

TEST(UserClientTest, CountsAndSizesMustMatchTheTableExactly) {
  Ref<TwoMethodClient> client = Ref<TwoMethodClient>::Adopt(new TwoMethodClient());
  std::array<std::uint64_t, 2> scalars = {42, 43};
  std::array<std::uint8_t, 5> bytes = {9, 8, 7, 6, 5};
  struct Case {
    std::uint32_t selector;
    std::size_t scalarCount;
    std::size_t structureSize;
    Status expected;
  };
  // Each selector gets its exact shape once and then near misses. Selector 1 wants 4 bytes, so 3
  // and 5 are both refused, as is a right-sized structure with a scalar beside it. Selector 2 lies
  // past the table.
  const Case cases[] = {
      {0, 1, 0, kStatusSuccess},      {0, 0, 0, kStatusBadArgument}, {0, 2, 0, kStatusBadArgument},
      {0, 1, 4, kStatusBadArgument},  {1, 0, 4, kStatusSuccess},     {1, 0, 3, kStatusBadArgument},
      {1, 0, 5, kStatusBadArgument},  {1, 1, 4, kStatusBadArgument}, {2, 0, 0, kStatusBadArgument},
  };
  for (const Case& c : cases) {
    int before = client->calls;
    Status status = CallMethod(*client, c.selector, std::span(scalars.data(), c.scalarCount),
                               std::span(bytes.data(), c.structureSize));
    EXPECT_EQ(status, c.expected) << "selector " << c.selector << " scalars " << c.scalarCount << " bytes "
                                  << c.structureSize;
    // A refused call must not have run the method at all, so the change in the counter is compared
    // as well as the status.
    EXPECT_EQ(client->calls - before, c.expected == kStatusSuccess ? 1 : 0);
  }
  EXPECT_EQ(client->lastScalar, 42u);
}

TEST(UserClientTest, TheBaseRefusesACallWithoutATableEntry) {
  Ref<UserClient> client = Ref<UserClient>::Adopt(new UserClient());
  EXPECT_EQ(CallMethod(*client, 0, {}, {}), kStatusBadArgument);
}

TEST(UserClientTest, AsyncResultsGoToThePortOfTheCall) {
  Ref<TwoMethodClient> client = Ref<TwoMethodClient>::Adopt(new TwoMethodClient());
  Ref<NotificationPort> port = NotificationPort::Create();
  Ref<NotificationPort> otherPort = NotificationPort::Create();
  AsyncReference reference{};
  reference[1] = 0xC0FFEE;
  std::array<std::uint8_t, 4> bytes = {9, 0, 0, 0};
  // The client fills word 0 in its own copy of the reference, so the local one keeps its zero
  // there and the id is looked for in the result.
  EXPECT_EQ(CallAsyncMethod(*client, *port, reference, 1, {}, bytes), kStatusSuccess);
  std::optional<AsyncResult> result = port->TryTake();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, kStatusSuccess);
  EXPECT_EQ(result->arguments, std::vector<std::uint64_t>{9});
  EXPECT_EQ(result->reference[kAsyncReservedIndex], port->id());
  EXPECT_EQ(result->reference[1], 0xC0FFEEu);
  EXPECT_FALSE(otherPort->TryTake().has_value());

  // A plain call carries no port: its result has no receiver.
  EXPECT_EQ(CallMethod(*client, 1, {}, bytes), kStatusSuccess);
  // The method returns success whatever became of its result, so the outcome of the send is read
  // from lastSend.
  EXPECT_EQ(client->lastSend, kStatusNoDevice);
  // A reference naming a port this client was never given reaches nothing.
  AsyncReference foreign{};
  foreign[kAsyncReservedIndex] = otherPort->id();
  std::uint64_t argument = 1;
  EXPECT_EQ(client->sendAsyncResult64(foreign, kStatusSuccess, &argument, 1), kStatusNoDevice);
  EXPECT_FALSE(otherPort->TryTake().has_value());
}

TEST(UserClientTest, ATerminatedClientTakesNoCallsAndItsResultsHaveNoReceiver) {
  Ref<TwoMethodClient> client = Ref<TwoMethodClient>::Adopt(new TwoMethodClient());
  Ref<NotificationPort> port = NotificationPort::Create();
  std::array<std::uint8_t, 4> bytes = {1, 0, 0, 0};
  ASSERT_EQ(CallAsyncMethod(*client, *port, {}, 1, {}, bytes), kStatusSuccess);
  // Empties the port, so that the TryTake after the close could only find a result posted later.
  ASSERT_TRUE(port->TryTake().has_value());
  AsyncReference reference{};
  // Built by hand, because the call above changed only its own copy. The id is right and the port
  // still exists; the closed client just no longer holds it.
  reference[kAsyncReservedIndex] = port->id();
  EXPECT_EQ(port->getRetainCount(), 2u);  // ours and the client's

  EXPECT_EQ(client->clientClose(), kStatusSuccess);
  EXPECT_EQ(port->getRetainCount(), 1u);
  std::uint64_t argument = 5;
  EXPECT_EQ(client->sendAsyncResult64(reference, kStatusSuccess, &argument, 1), kStatusNoDevice);
  EXPECT_FALSE(port->TryTake().has_value());
  std::uint64_t scalar = 1;
  // The shape is right for selector 0, so the closed connection is the only possible reason for
  // the refusal.
  EXPECT_EQ(CallMethod(*client, 0, std::span(&scalar, 1), {}), kStatusNoDevice);
}

TEST(NotificationPortTest, ResultsComeOutInTheOrderPosted) {
  Ref<NotificationPort> port = NotificationPort::Create();
  EXPECT_NE(port->id(), NotificationPort::Create()->id());
  EXPECT_FALSE(port->TryTake().has_value());
  port->Post(AsyncResult{{}, 1, {10}});
  port->Post(AsyncResult{{}, 2, {20, 21}});
  // Does not block, since two results are waiting. The status values 1 and 2 serve only to tell
  // them apart.
  EXPECT_EQ(port->WaitTake().status, 1u);
  std::optional<AsyncResult> second = port->TryTake();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->arguments, (std::vector<std::uint64_t>{20, 21}));
  EXPECT_FALSE(port->TryTake().has_value());
}

TEST(UserClientTest, TooManyAsyncArgumentsAreRefused) {
  Ref<TwoMethodClient> client = Ref<TwoMethodClient>::Adopt(new TwoMethodClient());
  Ref<NotificationPort> port = NotificationPort::Create();
  std::array<std::uint8_t, 4> bytes = {1, 0, 0, 0};
  // Gives the client the port. Without this call the last send below would end in kStatusNoDevice
  // instead of success.
  ASSERT_EQ(CallAsyncMethod(*client, *port, {}, 1, {}, bytes), kStatusSuccess);
  AsyncReference reference{};
  reference[kAsyncReservedIndex] = port->id();
  std::array<std::uint64_t, kMaxAsyncArguments + 1> arguments{};
  // The limit itself is allowed: 17 arguments are refused before the port is looked up, 16 are
  // posted.
  EXPECT_EQ(client->sendAsyncResult64(reference, 0, arguments.data(), kMaxAsyncArguments + 1), kStatusBadArgument);
  EXPECT_EQ(client->sendAsyncResult64(reference, 0, arguments.data(), kMaxAsyncArguments), kStatusSuccess);
}

}  // namespace
}  // namespace kext::kx
