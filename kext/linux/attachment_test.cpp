/*
 * Drives real Attachment and EngineHost objects with socket pairs in place of device nodes and a
 * recorder in place of ioctl. A test writes raw reports into the far end of the hidraw pair, and
 * the attachment's thread turns them into input events that are read back from the far end of the
 * uinput pair and compared as decoded text. The recorded ioctls show the order of device creation,
 * grab and release. Events arrive from another thread, so tests wait with poll or short sleeps
 * instead of reading at once. The remaining tests check the code tables, interface matching and
 * open errors without a thread.
 */
#include "kext/linux/attachment.h"
#include "kext/linux/engine_host.h"

#include <gtest/gtest.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kext/kx/standard_descriptors.h"
#include "kext/linux/input_codes.h"
#include "kext/linux/uinput_stream.h"
#include "kext/macro_record/macro_record.h"

namespace kext::linux {
namespace {

// Records every ioctl; one request may be made to fail.
class RecordingIo final : public DeviceIo {
 public:
  struct Call {
    int fd;
    unsigned long request;
    unsigned long argument;
  };
  // Called from the test's thread during setup and possibly from the attachment's thread at a
  // release, hence the lock. A call that is made to fail is recorded as well, so a test can still
  // find it.
  int Ioctl(int fd, unsigned long request, unsigned long argument) override {
    std::lock_guard<std::mutex> hold(mutex_);
    // The setup argument points to a structure of the caller that may be gone when the calls are
    // inspected, so 0 is stored for it and the device name is copied out while the pointer is
    // still valid.
    calls_.push_back({fd, request, request == UI_DEV_SETUP ? 0 : argument});
    if (request == UI_DEV_SETUP) name_ = reinterpret_cast<const uinput_setup*>(argument)->name;
    if (request == failing_) {
      errno = EACCES;
      return -1;
    }
    return 0;
  }
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> hold(mutex_);
    return calls_;
  }
  // The position of the first call with the request (and argument), or -1.
  int IndexOf(unsigned long request, std::optional<unsigned long> argument = std::nullopt) {
    // Works on a copy, so the lock is not held while searching. The index counts all recorded
    // calls, which lets tests compare two indices to prove an order.
    std::vector<Call> calls = Calls();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].request == request && (!argument || calls[i].argument == *argument)) return static_cast<int>(i);
    }
    return -1;
  }
  unsigned long failing_ = 0;
  std::string name_;

 private:
  std::mutex mutex_;
  std::vector<Call> calls_;
};

struct Pair {
  int ours = -1;    // the attachment's end
  int theirs = -1;  // the test's end
};

// Each write on a sequenced packet socket is one message, so a read returns a single report, as a
// hidraw node does. Both directions work, which the LED test needs. The check is an EXPECT because
// ASSERT cannot be used in a function that returns a value.
Pair SeqPacketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  return {fds[0], fds[1]};
}

class AttachmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hidraw_ = SeqPacketPair();
    evdev_ = SeqPacketPair();
    uinput_ = SeqPacketPair();
  }
  void TearDown() override {
    // The attachment goes first, which joins its thread and closes its ends of the pairs. Were the
    // far ends closed while it ran, the thread would take that for an unplug and end by itself.
    attachment_.reset();
    for (Pair* pair : {&hidraw_, &evdev_, &uinput_}) {
      if (pair->theirs >= 0) ::close(pair->theirs);
    }
  }
  // Hands the near ends to the attachment, which closes them even when it fails to start, so the
  // fixture keeps only the far ends to close. The largest report is set to 8 bytes for both kinds.
  base::Error Start(InstanceKind kind = InstanceKind::kKeyboard) {
    std::span<const std::uint8_t> descriptor =
        kind == InstanceKind::kKeyboard ? kx::BootKeyboardDescriptor() : kx::EightByteMouseDescriptor();
    AttachmentNodes nodes{hidraw_.ours, {evdev_.ours}, uinput_.ours};
    auto started = Attachment::Start(kind, {descriptor.begin(), descriptor.end()}, 8, "Apex", nodes, io_,
                                     [this] { endedCalls_.fetch_add(1); });
    if (started.ok()) attachment_ = std::move(started.value);
    return started.error;
  }
  void Report(std::vector<std::uint8_t> bytes) {
    ASSERT_EQ(::write(hidraw_.theirs, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // The decoded output until `count` lines came or a second passed.
  std::vector<std::string> Output(std::size_t count) {
    std::vector<std::string> lines;
    // The wait of up to a second starts anew for each message. One message can hold several events
    // and is taken whole, so more than `count` lines may come back; the exact comparison in the
    // tests then fails.
    while (lines.size() < count) {
      pollfd ready{uinput_.theirs, POLLIN, 0};
      if (::poll(&ready, 1, 1000) <= 0) break;
      std::uint8_t bytes[1024];
      ssize_t length = ::read(uinput_.theirs, bytes, sizeof bytes);
      if (length <= 0) break;
      for (std::string& line : DecodeInputEvents({bytes, static_cast<std::size_t>(length)})) lines.push_back(line);
    }
    return lines;
  }
  // True only when 50 ms pass with nothing to read. A closed peer also wakes the poll and so
  // counts as not quiet.
  bool Quiet() {
    pollfd ready{uinput_.theirs, POLLIN, 0};
    return ::poll(&ready, 1, 50) == 0;
  }
  // Takes the parsed value without looking at the error, so the text must be a valid macro.
  static std::vector<std::uint8_t> Macro(std::string_view text) {
    macro_record::RecordBytes record = macro_record::Encode(macro_record::FromText(text).value);
    return {record.begin(), record.end()};
  }

  Pair hidraw_, evdev_, uinput_;
  RecordingIo io_;
  std::atomic<int> endedCalls_{0};
  // Declared last and so destroyed first: its thread uses `io_` and its callback counts in
  // `endedCalls_`.
  std::unique_ptr<Attachment> attachment_;
};

// Modifier byte 0x02 is bit 1, usage 0xE0 + 1 = 0xE1, which is code 42; usage 0x04 is code 30.
// Every key change is followed by its own EV_SYN, so two changes in each of two reports make eight
// lines.
TEST_F(AttachmentTest, TypingWithoutMacrosPassesThroughExactly) {
  ASSERT_TRUE(Start().ok());
  Report({0x02, 0, 0x04, 0, 0, 0, 0, 0});  // shift and A
  Report({0, 0, 0, 0, 0, 0, 0, 0});
  // The modifier byte comes first in the report, so shift goes first.
  EXPECT_EQ(Output(8), (std::vector<std::string>{"EV_KEY 42 1", "EV_SYN 0 0", "EV_KEY 30 1", "EV_SYN 0 0",
                                                 "EV_KEY 42 0", "EV_SYN 0 0", "EV_KEY 30 0", "EV_SYN 0 0"}));
  EXPECT_TRUE(Quiet());
}

// Usage 4 triggers the macro, which presses and releases usage 5, code 48. Code 30 must not go
// down at all.
TEST_F(AttachmentTest, AKeyMacroPlaysWithoutItsTriggersPress) {
  ASSERT_TRUE(Start().ok());
  attachment_->driver().addMacro(Macro("trigger key 4 press; key 7 5 1; key 7 5 0"));
  Report({0, 0, 0x04, 0, 0, 0, 0, 0});
  EXPECT_EQ(Output(4), (std::vector<std::string>{"EV_KEY 48 1", "EV_SYN 0 0", "EV_KEY 48 0", "EV_SYN 0 0"}));
  // Sent only after the macro's four lines were read, so the order of the output is certain. The
  // trigger's release is still passed on although its press was held back.
  Report({0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(Output(2), (std::vector<std::string>{"EV_KEY 30 0", "EV_SYN 0 0"}));
}

TEST_F(AttachmentTest, AClearReleasesHeldRemaps) {
  ASSERT_TRUE(Start().ok());
  attachment_->driver().addMacro(Macro("trigger key 4 press; key-remap 1 5"));
  Report({0, 0, 0x04, 0, 0, 0, 0, 0});
  EXPECT_EQ(Output(2), (std::vector<std::string>{"EV_KEY 48 1", "EV_SYN 0 0"}));
  // The physical key is still down and no further report is sent, so the release of code 48 can
  // come only from the clearing. Without it the remapped key would stay pressed for the desktop.
  attachment_->driver().clearMacros();
  EXPECT_EQ(Output(2), (std::vector<std::string>{"EV_KEY 48 0", "EV_SYN 0 0"}));
}

// Compares positions in the call record. IndexOf finds the first match, so the release lying after
// the grab also proves that no release came before it.
TEST_F(AttachmentTest, TheOutputDeviceComesFirstAndOnlyThenTheGrab) {
  ASSERT_TRUE(Start().ok());
  EXPECT_EQ(io_.name_, "Apex (Zelcore)");
  for (unsigned long type : {EV_KEY, EV_REL, EV_REP, EV_LED, EV_SYN}) {
    EXPECT_GE(io_.IndexOf(UI_SET_EVBIT, type), 0) << type;
  }
  for (unsigned long code : {KEY_A, KEY_BRIGHTNESSUP, KEY_VOLUMEUP, BTN_LEFT, BTN_TASK}) {
    EXPECT_GE(io_.IndexOf(UI_SET_KEYBIT, code), 0) << code;
  }
  for (unsigned long axis : {REL_X, REL_Y, REL_WHEEL}) EXPECT_GE(io_.IndexOf(UI_SET_RELBIT, axis), 0);
  EXPECT_GE(io_.IndexOf(UI_SET_LEDBIT, LED_CAPSL), 0);
  int created = io_.IndexOf(UI_DEV_CREATE);
  int grabbed = io_.IndexOf(EVIOCGRAB, 1);
  ASSERT_GE(created, 0);
  EXPECT_GT(grabbed, created);
  EXPECT_TRUE(attachment_->grabbed());
  // Destroying the attachment must release the grab and remove the output device. The recorder
  // belongs to the fixture and can still be read afterwards.
  attachment_.reset();
  EXPECT_GT(io_.IndexOf(EVIOCGRAB, 0), grabbed);
  EXPECT_GE(io_.IndexOf(UI_DEV_DESTROY), 0);
}

TEST_F(AttachmentTest, WithoutAnOutputDeviceNothingIsGrabbed) {
  io_.failing_ = UI_DEV_CREATE;
  base::Error error = Start();
  EXPECT_TRUE(error.failed());
  // Searched without an argument, so neither a grab nor a release may have been tried.
  EXPECT_EQ(io_.IndexOf(EVIOCGRAB), -1);
}

TEST_F(AttachmentTest, AnErrorOnHidrawReleasesTheGrabAndEnds) {
  ASSERT_TRUE(Start().ok());
  ::close(hidraw_.theirs);  // the device went: reads end
  // Marks the end as closed, so that TearDown does not close a descriptor number that may be in
  // use again by then.
  hidraw_.theirs = -1;
  // Waits about a second at the longest for the thread to notice. The attachment still exists at
  // the checks below, so the release they find was made by the thread and not by the destructor.
  for (int i = 0; i < 1000 && !attachment_->ended(); ++i) ::usleep(1000);
  EXPECT_TRUE(attachment_->ended());
  EXPECT_FALSE(attachment_->grabbed());
  EXPECT_GE(io_.IndexOf(EVIOCGRAB, 0), 0);
  EXPECT_EQ(endedCalls_.load(), 1);
}

// The long report has to vanish whole. Cut down to eight bytes it would still press usage 4 and
// give code 30. The valid report after it shows that the thread goes on reading.
TEST_F(AttachmentTest, ReportsLongerThanTheLargestInputReportAreDropped) {
  ASSERT_TRUE(Start().ok());
  Report({0, 0, 0x04, 0, 0, 0, 0, 0, 0});  // nine bytes
  EXPECT_TRUE(Quiet());
  Report({0, 0, 0x05, 0, 0, 0, 0, 0});
  EXPECT_EQ(Output(2), (std::vector<std::string>{"EV_KEY 48 1", "EV_SYN 0 0"}));
  EXPECT_FALSE(attachment_->ended());
}

// Plays the desktop switching caps lock on: the event enters through the uinput end and must come
// out at the evdev end. The test writes no EV_SYN, so the one expected there is added by the
// attachment.
TEST_F(AttachmentTest, LedChangesGoToTheGrabbedNode) {
  ASSERT_TRUE(Start().ok());
  input_event led{};
  led.type = EV_LED;
  led.code = LED_CAPSL;
  led.value = 1;
  ASSERT_EQ(::write(uinput_.theirs, &led, sizeof led), static_cast<ssize_t>(sizeof led));
  pollfd ready{evdev_.theirs, POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 1000), 1);
  std::uint8_t bytes[256];
  ssize_t length = ::read(evdev_.theirs, bytes, sizeof bytes);
  ASSERT_GT(length, 0);
  EXPECT_EQ(DecodeInputEvents({bytes, static_cast<std::size_t>(length)}),
            (std::vector<std::string>{"EV_LED 1 1", "EV_SYN 0 0"}));
}

// Movement is 16 bits, low byte first: 0xFD 0xFF is 0xFFFD, or -3. Button press and movement of
// the first report share one EV_SYN, while the button release and the wheel step of the second get
// one each.
TEST_F(AttachmentTest, MouseMovementButtonsAndWheel) {
  ASSERT_TRUE(Start(InstanceKind::kMouse).ok());
  Report({0x01, 5, 0, 0xFD, 0xFF, 0, 0, 0});  // button 1, dx 5, dy -3
  Report({0, 0, 0, 0, 0, 0, 0, 1});           // button 1 up and a wheel step
  EXPECT_EQ(Output(8), (std::vector<std::string>{"EV_KEY 272 1", "EV_REL 0 5", "EV_REL 1 -3", "EV_SYN 0 0",
                                                 "EV_KEY 272 0", "EV_SYN 0 0", "EV_REL 8 1", "EV_SYN 0 0"}));
}

struct CodeCase {
  std::uint32_t page;
  std::uint32_t usage;
  std::optional<std::uint16_t> code;
};

// The pages are 7 for the keyboard, 12 for consumer controls, 1 for the desktop and 9 for buttons.
// Rows without a code pin down what must yield nothing: reserved usages, 0xE8 just past the last
// modifier, 0x100 and a page with no key codes.
TEST(InputCodesTest, GoldenCodes) {
  // Numbers as the input subsystem defines them.
  for (const CodeCase& row : std::vector<CodeCase>{
           {7, 0x04, 30},  {7, 0x05, 48},  {7, 0x1D, 44},  {7, 0x1E, 2},   {7, 0x27, 11},  {7, 0x28, 28},
           {7, 0x2C, 57},  {7, 0x3A, 59},  {7, 0x45, 88},  {7, 0x4F, 106}, {7, 0x53, 69},  {7, 0x62, 82},
           {7, 0x64, 86},  {7, 0x65, 127}, {7, 0x7F, 113}, {7, 0x87, 89},  {7, 0xE0, 29},  {7, 0xE1, 42},
           {7, 0xE2, 56},  {7, 0xE3, 125}, {7, 0xE7, 126}, {1, 0x04, 30},  {12, 0xE9, 115}, {12, 0xEA, 114},
           {12, 0xE2, 113}, {12, 0xCD, 164}, {12, 0xB5, 163}, {12, 0xB6, 165}, {12, 0x6F, 225}, {12, 0x70, 224},
           {7, 0x00, std::nullopt}, {7, 0x01, std::nullopt}, {7, 0x03, std::nullopt}, {7, 0xE8, std::nullopt},
           {7, 0x100, std::nullopt}, {12, 0x00, std::nullopt}, {9, 0x01, std::nullopt}}) {
    EXPECT_EQ(KeyCodeOf(row.page, row.usage), row.code) << row.page << " " << row.usage;
  }
  // The whole range of ordinary keys and the modifiers has codes.
  for (std::uint32_t usage = 0x04; usage <= 0x73; ++usage) EXPECT_TRUE(KeyCodeOf(7, usage)) << usage;
  for (std::uint32_t usage = 0xE0; usage <= 0xE7; ++usage) EXPECT_TRUE(KeyCodeOf(7, usage)) << usage;
  // Button 1 gives 0x110, which is BTN_LEFT or 272, and button 8 gives 0x117, BTN_TASK. The
  // numbers just outside, 0 and 9, have no code.
  for (std::uint32_t button = 1; button <= 8; ++button) EXPECT_EQ(ButtonCodeOf(button), 0x10F + button);
  EXPECT_FALSE(ButtonCodeOf(0));
  EXPECT_FALSE(ButtonCodeOf(9));
}

TEST(OpenUinputTest, WithoutAccessTheErrorNamesTheUdevRule) {
  for (int error : {EACCES, EPERM}) {
    std::string message = UinputOpenError("/dev/uinput", error).message();
    EXPECT_NE(message.find(kUdevRule), std::string::npos) << message;
    EXPECT_NE(message.find("nothing is grabbed"), std::string::npos) << message;
  }
  // A missing node is no matter of permissions, so this message must not send the reader to the
  // rule.
  EXPECT_EQ(UinputOpenError("/dev/uinput", ENOENT).message().find(kUdevRule), std::string::npos);
  base::Result<int> missing = OpenUinput("/nonexistent/uinput");
  ASSERT_TRUE(missing.error.failed());
  EXPECT_NE(missing.error.message().find("No such file"), std::string::npos);
}

// The rejected rows each break one condition: another vendor, another usage page, or page 1 with a
// usage other than 2 and 6.
TEST(MatchTest, OnlyTheMakersKeyboardsAndMice) {
  struct Row {
    std::uint32_t vendor, page, usage;
    std::optional<InstanceKind> kind;
  };
  for (const Row& row : std::vector<Row>{{0x1038, 1, 6, InstanceKind::kKeyboard},
                                         {0x1038, 1, 2, InstanceKind::kMouse},
                                         {0x046D, 1, 6, std::nullopt},
                                         {0x1038, 12, 1, std::nullopt},
                                         {0x1038, 0xFFC0, 1, std::nullopt},
                                         {0x1038, 1, 5, std::nullopt}}) {
    EXPECT_EQ(MatchInterface(row.vendor, row.page, row.usage), row.kind);
  }
}

// Interfaces and their nodes for the host: sockets in place of the nodes.
class FakeInterface final : public devicelib::hid::Interface {
 public:
  explicit FakeInterface(devicelib::hid::InterfaceProps props) : props_(std::move(props)) {}
  const devicelib::hid::InterfaceProps& props() const override { return props_; }
  // The host reads only the properties and gets its nodes from the NodeSource, so no connection is
  // needed.
  std::unique_ptr<devicelib::hid::Connection> Open(devicelib::hid::InputHandler) override { return nullptr; }

 private:
  devicelib::hid::InterfaceProps props_;
};

// Keeps the far ends and closes them when it goes; the near ends pass to the attachment. Tests
// declare it before the host, so the attachments are gone before their peers close.
class FakeNodes final : public NodeSource {
 public:
  ~FakeNodes() override {
    for (int fd : theirs) ::close(fd);
  }
  // Gives the keyboard descriptor for every path, the mouse's too, which is enough because the
  // host tests send no reports.
  base::Result<std::vector<std::uint8_t>> ReportDescriptor(const std::string&) override {
    std::span<const std::uint8_t> d = kx::BootKeyboardDescriptor();
    return std::vector<std::uint8_t>(d.begin(), d.end());
  }
  base::Result<AttachmentNodes> Open(const std::string& hidraw) override {
    if (hidraw == "/dev/hidraw-refused") return base::Error("/dev/uinput: Permission denied");
    Pair h = SeqPacketPair(), e = SeqPacketPair(), u = SeqPacketPair();
    theirs.insert(theirs.end(), {h.theirs, e.theirs, u.theirs});
    hidrawPeer[hidraw] = h.theirs;
    return AttachmentNodes{h.ours, {e.ours}, u.ours};
  }
  std::vector<int> theirs;
  std::map<std::string, int> hidrawPeer;
};

std::shared_ptr<devicelib::hid::Interface> Interface(const std::string& path, std::uint32_t vendor,
                                                     std::uint32_t product, std::uint32_t page, std::uint32_t usage) {
  devicelib::hid::InterfaceProps props;
  props.vendor_id = vendor;
  props.product_id = product;
  props.primary = {page, usage};
  props.usage_pairs = {props.primary};
  props.max_input = 8;
  props.manufacturer = "Maker";
  props.path = path;
  return std::make_shared<FakeInterface>(props);
}

TEST(EngineHostTest, MatchedInterfacesGetInstancesAndRemovalsFreeThem) {
  engine::Engine engine;
  FakeNodes nodes;
  RecordingIo io;
  std::vector<std::string> logged;
  EngineHost host(engine, nodes, io, [&](const std::string& line) { logged.push_back(line); });
  auto keyboard = Interface("/dev/hidraw1", 0x1038, 0x1610, 1, 6);
  auto mouse = Interface("/dev/hidraw2", 0x1038, 0x1702, 1, 2);
  host.Matched(keyboard);
  host.Matched(mouse);
  host.Matched(Interface("/dev/hidraw3", 0x046D, 0xC52B, 1, 6));    // another vendor
  host.Matched(Interface("/dev/hidraw4", 0x1038, 0x1610, 12, 1));   // consumer control
  // Same path as the first call, so it must return before opening nodes. The count stays at two
  // and nothing is logged.
  host.Matched(keyboard);                                           // already attached
  EXPECT_EQ(host.Attached(), 2u);
  // The mouse was set up last, so the recorded name starts with its manufacturer, followed by
  // product id 1702.
  EXPECT_EQ(io.name_.find("Maker"), 0u);
  std::vector<port::ServiceId> services;
  ASSERT_TRUE(engine.Lookup(port::kDriverClass, 0x1610, services));
  ASSERT_EQ(services.size(), 1u);
  EXPECT_TRUE(engine.Driver(services[0]));
  host.Matched(Interface("/dev/hidraw-refused", 0x1038, 0x1611, 1, 6));
  // Only the failed open is logged; the interfaces that did not match and the repeated one were
  // passed over in silence.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("/dev/hidraw-refused not attached"), std::string::npos);
  host.Removed(keyboard);
  EXPECT_EQ(host.Attached(), 1u);
  ASSERT_TRUE(engine.Lookup(port::kDriverClass, 0x1610, services));
  EXPECT_TRUE(services.empty());
  EXPECT_GE(io.IndexOf(EVIOCGRAB, 0), 0);
}

// The host gets no log function here, which it must accept.
TEST(EngineHostTest, AnInstanceWhoseNodeFailsLeavesTheEngine) {
  engine::Engine engine;
  FakeNodes nodes;
  RecordingIo io;
  EngineHost host(engine, nodes, io, nullptr);
  host.Matched(Interface("/dev/hidraw1", 0x1038, 0x1610, 1, 6));
  ::shutdown(nodes.hidrawPeer["/dev/hidraw1"], SHUT_RDWR);
  std::vector<port::ServiceId> services;
  // The thread detaches the instance by itself, with no call to Removed, so the lookup is repeated
  // for about a second.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(engine.Lookup(port::kDriverClass, 0x1610, services));
    if (services.empty()) break;
    ::usleep(1000);
  }
  EXPECT_TRUE(services.empty());
  EXPECT_GE(io.IndexOf(EVIOCGRAB, 0), 0);
}

}  // namespace
}  // namespace kext::linux
