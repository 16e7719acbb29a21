// The host API of sealed sessions' keys: key pairs, the manager's static key,
// the pinned server key and the peer's key, their refusals, and that no report
// or debug line ever carries a key. A build without libsodium (the Windows one)
// refuses every call with one clear report instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "crypto/keys.h"
#include "ravlin/host.h"
#include "support/capture.h"
#include "support/hosts.h"

namespace {

using namespace ravlin;
using Key = std::array<unsigned char, RAVLIN_KEY_SIZE>;

std::string hex(const Key& k) {
    std::string out;
    char two[3];
    for (unsigned char b : k) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

bool carries(const std::string& text, const Key& k) {
    // A key written as hex (either case), or its raw bytes, or a long part of either.
    std::string h = hex(k);
    std::string upper = h;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    const std::string raw(k.begin(), k.end());
    return text.find(h.substr(0, 16)) != std::string::npos ||
           text.find(upper.substr(0, 16)) != std::string::npos ||
           text.find(raw.substr(0, 8)) != std::string::npos;
}

class SealedKeys : public ::testing::Test {
  protected:
    test::Hosts hosts;
};

TEST_F(SealedKeys, APairIsLoadedReadBackAndPinned) {
    Key pub{}, sec{};
    if (!crypto::available()) GTEST_SKIP() << "built without sealed sessions";
    ASSERT_EQ(GenerateRavlinKeyPair(pub.data(), sec.data()), 1);
    Key pub2{}, sec2{};
    ASSERT_EQ(GenerateRavlinKeyPair(pub2.data(), sec2.data()), 1);
    EXPECT_NE(sec, sec2);
    EXPECT_NE(pub, pub2);

    test::Host& server = hosts.make(false, true);
    Key read{};
    EXPECT_EQ(GetRavlinStaticKey(server.mgr, read.data()), 0);
    ASSERT_EQ(SetRavlinStaticKey(server.mgr, sec.data()), 1);
    ASSERT_EQ(GetRavlinStaticKey(server.mgr, read.data()), 1);
    EXPECT_EQ(read, pub);
    ASSERT_EQ(SetRavlinStaticKey(server.mgr, sec2.data()), 1);  // replaced
    ASSERT_EQ(GetRavlinStaticKey(server.mgr, read.data()), 1);
    EXPECT_EQ(read, pub2);

    test::Host& client = hosts.make(false, false);
    EXPECT_EQ(PinRavlinServerKey(client.mgr, pub2.data()), 1);
    EXPECT_TRUE(server.errors.reports.empty());
    EXPECT_TRUE(client.errors.reports.empty());

    // A plain session proves no key.
    test::SocketPtr s = hosts.connect(client, server.port);
    ASSERT_TRUE(s);
    EXPECT_EQ(GetRavlinPeerKey(s.get(), read.data()), 0);
}

TEST_F(SealedKeys, NullArgumentsAreRefusedAndNoLineCarriesAKey) {
    test::ProcessState restore;
    test::set_process_notify(nullptr);
    test::set_process_debug(true);
    test::DebugCapture capture;
    Key pub{}, sec{};
    const bool available = GenerateRavlinKeyPair(pub.data(), sec.data()) == 1;
    EXPECT_EQ(available, crypto::available());

    test::Host& host = hosts.make(false, true, [](RavlinSettings& s) {
        s.errorNotify = nullptr;
        s.debug = true;
    });
    Key read{};
    const struct {
        const char* name;
        int result;
    } calls[] = {
        {"generate, no public", GenerateRavlinKeyPair(nullptr, sec.data())},
        {"generate, no secret", GenerateRavlinKeyPair(pub.data(), nullptr)},
        {"static, no manager", SetRavlinStaticKey(nullptr, sec.data())},
        {"static, no key", SetRavlinStaticKey(host.mgr, nullptr)},
        {"pin, no manager", PinRavlinServerKey(nullptr, pub.data())},
        {"pin, no key", PinRavlinServerKey(host.mgr, nullptr)},
        {"read static, no manager", GetRavlinStaticKey(nullptr, read.data())},
        {"read static, no key", GetRavlinStaticKey(host.mgr, nullptr)},
        {"peer, no socket", GetRavlinPeerKey(nullptr, read.data())},
    };
    for (const auto& c : calls) EXPECT_EQ(c.result, -1) << c.name;

    const int loaded = SetRavlinStaticKey(host.mgr, sec.data());
    const int pinned = PinRavlinServerKey(host.mgr, pub.data());
    EXPECT_EQ(loaded, available ? 1 : -1);
    EXPECT_EQ(pinned, available ? 1 : -1);
    if (!available) {
        EXPECT_NE(capture.all().find("built without libsodium"), std::string::npos);
    } else {
        EXPECT_FALSE(capture.lines.empty());  // the refusals above went to the channel
    }
    EXPECT_FALSE(carries(capture.all(), sec));
    EXPECT_FALSE(carries(capture.all(), pub));
}

}  // namespace
