/*
 * Provisioning rules that need no socket: the serial format, the 401 retry
 * schedule, the token path, access token decoding and body collection.
 */
#include <gtest/gtest.h>

#include <string>

#include "base_test_support.h"
#include "provisioning/http_request.h"
#include "provisioning/provisioning.h"

namespace {

// Sizes the buffer at twice the input plus 8, more than base64's four characters per three bytes
// need, then trims to the length lws_b64_encode_string returns.
std::string b64(const std::string &text)
{
    std::string out(text.size() * 2 + 8, '\0');
    int n = lws_b64_encode_string(text.data(), static_cast<int>(text.size()), out.data(), static_cast<int>(out.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// A serial is 1 to 64 characters of letters, digits, '-', ':' and '_'; 65 characters, empty, null,
// space, '.', '/', '%', '?' and bytes of 0x80 or above are refused.
TEST(SerialFormat, Boundaries)
{
    struct {
        std::string serial;
        bool valid;
    } cases[] = {
        {std::string(64, 'A'), true},
        {std::string(65, 'A'), false},
        {"", false},
        {"abc-DEF:012_9", true},
        {"a b", false},
        {"a.b", false},
        {"a/b", false},
        {"a\x80", false},
        {"a\xff", false},
        {"a%s", false},
        {"a?b", false},
        {"_", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(is_valid_serial(c.serial.c_str()), c.valid) << c.serial;
    EXPECT_FALSE(is_valid_serial(nullptr));
}

// Attempts 0 to 15 wait 60 s, each of 16 to 20 doubles it up to 1920, and 21 onward, even
// 0xFFFFFFFF, stay at the 3600 cap.
TEST(TokenRetrySchedule, DelaysByAttempt)
{
    struct {
        unsigned n;
        unsigned delay;
    } cases[] = {{0, 60},   {1, 60},    {15, 60},   {16, 120},  {17, 240},         {18, 480},
                 {19, 960}, {20, 1920}, {21, 3600}, {43, 3600}, {0xFFFFFFFF, 3600}};
    for (const auto &c : cases)
        EXPECT_EQ(token_retry_delay(c.n), c.delay) << c.n;
    // The sum over attempts 1 to 43 is 15 × 60 + (120 + 240 + 480 + 960 + 1920) + 23 × 3600 = 900
    // + 3720 + 82800 = 87420.
    unsigned total = 0;
    for (unsigned n = 1; n <= 43; n++)
        total += token_retry_delay(n);
    EXPECT_EQ(total, 87420u);
}

// Only the first %s takes the serial; later %s, %d and %% are copied literally, and a template
// without %s comes back unchanged.
TEST(TokenPath, OnlyTheFirstPlaceholderIsReplaced)
{
    struct {
        const char *template_path;
        const char *path;
    } cases[] = {
        {"/v1/token?serial_id=%s", "/v1/token?serial_id=ABC"},
        {"/a/%s/b/%s", "/a/ABC/b/%s"},
        {"/static", "/static"},
        {"/%d/%s%%", "/%d/ABC%%"},
        {"%s", "ABC"},
    };
    for (const auto &c : cases) {
        char out[4096];
        ASSERT_EQ(build_token_path(out, sizeof(out), c.template_path, "ABC"), 0);
        EXPECT_STREQ(out, c.path);
    }
}

// With 8 bytes, "/ABCDEF" is 7 characters plus the terminator and fits exactly; "/ABCDEFG" would
// need 9, so -1 is returned.
TEST(TokenPath, RefusesAPathThatWouldNotFit)
{
    char out[8];
    EXPECT_EQ(build_token_path(out, sizeof(out), "/%s", "ABCDEF"), 0);
    EXPECT_STREQ(out, "/ABCDEF");
    EXPECT_EQ(build_token_path(out, sizeof(out), "/%s", "ABCDEFG"), -1);
}

// Field names match in lowercase or capitals; camid must be a number; undecodable or empty input
// reads as not JSON; corlan must be a string of at most 255 characters, so it fits the 256-byte
// buffer with its terminator, and may be empty.
TEST(AccessToken, DecodingOutcomes)
{
    std::string host255(255, 'h');
    std::string host256(256, 'h');
    struct {
        const char *name;
        std::string token;
        token_check check;
    } cases[] = {
        {"valid", b64(R"({"camid":1,"cmngrid":2,"corlan":"proxy.local"})"), token_ok},
        {"capitalised names", b64(R"({"CAMID":1,"CMNGRID":2,"CORLAN":"proxy.local"})"), token_ok},
        {"not json", b64("not json"), token_not_json},
        {"not base64 at all", "%%%%", token_not_json},
        {"empty", "", token_not_json},
        {"camid as string", b64(R"({"camid":"1","cmngrid":2,"corlan":"p"})"), token_no_camid},
        {"no camid", b64(R"({"cmngrid":2,"corlan":"p"})"), token_no_camid},
        {"no cmngrid", b64(R"({"camid":1,"corlan":"p"})"), token_no_cmngrid},
        {"corlan number", b64(R"({"camid":1,"cmngrid":2,"corlan":5})"), token_no_proxy},
        {"corlan 255", b64(R"({"camid":1,"cmngrid":2,"corlan":")" + host255 + "\"}"), token_ok},
        {"corlan 256", b64(R"({"camid":1,"cmngrid":2,"corlan":")" + host256 + "\"}"), token_proxy_too_long},
        {"empty corlan", b64(R"({"camid":1,"cmngrid":2,"corlan":""})"), token_ok},
    };
    for (const auto &c : cases) {
        // Prefilled so the check below proves that a failed decode leaves the caller's proxy
        // untouched.
        char proxy[256] = "previous";
        EXPECT_EQ(decode_access_token(c.token.c_str(), proxy), c.check) << c.name;
        if (c.check != token_ok) {
            EXPECT_STREQ(proxy, "previous") << c.name;
        }
    }
    // A separate run confirms that a 255-character host is copied whole, not just accepted.
    char proxy[256] = "";
    ASSERT_EQ(decode_access_token(b64(R"({"camid":1,"cmngrid":2,"corlan":")" + host255 + "\"}").c_str(), proxy),
              token_ok);
    EXPECT_EQ(std::string(proxy), host255);
}

TEST(ResponseBody, CollectsOnly200AndRefusesABodyThatDoesNotFitAsAWhole)
{
    // Static storage keeps a buffer of response_body_size bytes off the test's stack.
    static char text[response_body_size];
    int8_t refused = 0;
    const response_body body{text, &refused};
    memset(text, 0, sizeof(text));
    // A single 10238-byte chunk on status 200 is kept whole with refused left at 0.
    std::string big(10238, 'x');
    append_body_chunk(body, 200, big.data(), big.size());
    EXPECT_EQ(strlen(text), 10238u) << "a body of exactly 10238 bytes is stored whole";
    EXPECT_EQ(refused, 0);

    // Chunks are appended until their total no longer fits; then the text is emptied and refused
    // set, and while it stays set later chunks are dropped too.
    memset(text, 0, sizeof(text));
    append_body_chunk(body, 200, "{\"a\":", 5);
    std::string rest(10236, 'y');
    append_body_chunk(body, 200, rest.data(), rest.size());
    EXPECT_STREQ(text, "") << "5 + 10236 reaches 10239: the body is refused, not cut";
    EXPECT_EQ(refused, 1);
    append_body_chunk(body, 200, "1}", 2);
    EXPECT_STREQ(text, "") << "a later chunk that fits is not spliced onto what came before";

    // refused is cleared first, so the empty text here comes from the 500 status alone.
    refused = 0;
    memset(text, 0, sizeof(text));
    append_body_chunk(body, 500, "abc", 3);
    EXPECT_STREQ(text, "");
}

} // namespace
