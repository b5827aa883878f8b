/*
 * Checks how upload events are built and delivered, and how credentials are kept out of log lines.
 * Error codes map to fixed texts, and the two deliver functions fill an UploadEvent and pass it to
 * the callback. The error case also shows mode and event id being copied from the shared
 * ClientConfigure. The masking functions are tested directly on sample texts.
 */
#include <gtest/gtest.h>

#include "daemon/client/secretMask.h"
#include "daemon/client/uploadEvent.h"
#include "daemon/common/clientConfigure.h"
#include "tests/client/logCapture.h"

namespace zvproxy {
namespace {

TEST(UploadEvent, FixedTextByCodeRemainder) {
    struct Row {
        int32_t code;
        const char* text;
    };
    // The leading digits do not matter: 1009 and 301009 share a text, as do 3010 and 303010. A C++
    // remainder keeps the sign, so -303010 does not match 3010 and gets the empty text, like the
    // unlisted codes.
    const Row rows[] = {
        {1009, "tunnel corrupt"},
        {301009, "tunnel corrupt"},
        {201017, "config init failed"},
        {202007, "keep alive time out"},
        {202009, "connect to server failed"},
        {203005, "authentication failed"},
        {203006, "authentication failed"},
        {203007, "authentication failed"},
        {203008, "authentication failed"},
        {203009, "authentication failed"},
        {303010, "force offline"},
        {3010, "force offline"},
        {203002, ""},
        {203004, ""},
        {201010, ""},
        {0, ""},
        {302005, ""},
        {999, ""},
        {-303010, ""},
    };
    for (const Row& row : rows) {
        EXPECT_STREQ(uploadErrorText(row.code), row.text) << row.code;
    }
}

class Reports : public ::testing::Test {
  protected:
    void SetUp() override {
        ClientConfigure::instance()->mode = 8;
        ClientConfigure::instance()->eventId = 417;
    }
    // The fixture writes to the shared singleton, so its values are removed again for later tests.
    void TearDown() override { ClientConfigure::instance()->resetToDefaults(); }

    std::vector<UploadEvent> got;
    // The event comes by reference, so a copy is stored for the checks made after delivery.
    UploadCallback callback = [this](UploadEvent& e) { got.push_back(e); };
};

TEST_F(Reports, ErrorCarriesTextCodesAndStamp) {
    deliverUploadError(callback, 303010, "FORCE_OFFLINE", 12, "203.0.113.1");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].text, "force offline");
    EXPECT_EQ(got[0].code, 303010u);
    EXPECT_EQ(got[0].code2, 12);
    EXPECT_EQ(got[0].message, "203.0.113.1");
    EXPECT_EQ(got[0].mode, 8);
    EXPECT_EQ(got[0].eventId, 417);
}

TEST_F(Reports, MessageKeepsDefaultsAndDropsHapUpload) {
    // Covers both deliveries, so the single debug line expected at the end also shows that the
    // dropped HAP_UPLOAD writes none.
    testing::LogCapture log;
    deliverUploadMessage(callback, 0, "HAP_UPLOAD", "x");
    EXPECT_TRUE(got.empty());
    deliverUploadMessage(callback, 0, "ADDITIONAL_NODE_UPLOAD", R"({"eventName":"X","token":"abc123"})");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].code2, -1);
    EXPECT_EQ(got[0].message, "");
    EXPECT_EQ(got[0].text, R"({"eventName":"X","token":"abc123"})");
    // The log line masks what the event carries under a secret key.
    EXPECT_EQ(log.texts("debug"),
              std::vector<std::string>{R"(upload message:{"eventName":"X","token":"***"})"});
}

TEST_F(Reports, EmptyCallbackDeliversNothing) {
    UploadCallback none;
    deliverUploadMessage(none, 0, "UPLOAD_SWITCH", "");
    deliverUploadError(none, 0, "CONNECTED", -1, "");
    // Getting here without a throw or a crash is the whole check.
    SUCCEED();
}

TEST(SecretMask, MasksEveryCredentialAtAnyDepth) {
    struct Row {
        const char* in;
        const char* out;
    };
    // Key names match regardless of case and by part, as in "authToken", and a number is masked
    // like a string. JSON held inside a string is masked too. Text that opens like JSON but does
    // not parse is replaced whole by its byte count, leading space included, while plain words
    // pass unchanged.
    const Row rows[] = {
        {R"({"client":{"username":"u","password":"p"}})", R"({"client":{"username":"u","password":"***"}})"},
        {R"({"a":[{"authToken":"t"},{"scrambleKey":1}]})",
         R"({"a":[{"authToken":"***"},{"scrambleKey":"***"}]})"},
        {R"({"Secret":"s","loginCredential":"c"})", R"({"Secret":"***","loginCredential":"***"})"},
        {"plain words", "plain words"},
        {"token expired", "token expired"},
        {R"(auth failed "token":"t0")", R"(auth failed "token":"***")"},
        {R"({"type":"cn2","detail":"{\"passwd\":\"p\"}"})",
         R"({"type":"cn2","detail":"{\"passwd\":\"***\"}"})"},
        {R"({"password":"p")", "<unparsable text of 15 bytes>"},
        {R"( [{"key":1})", "<unparsable text of 11 bytes>"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(maskSecretsForLog(row.in), row.out) << row.in;
    }
    // Only the size and the top-level key names appear, so the nested password key is not listed
    // either.
    EXPECT_EQ(describeDocumentForLog(R"({"client":{"password":"p"},"server":{}})"),
              "39 bytes, keys: client server");
    EXPECT_EQ(describeDocumentForLog("[1]"), "3 bytes, not a JSON object");
}

}  // namespace
}  // namespace zvproxy
