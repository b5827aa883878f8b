/*
 * Checks StringCCO's ciphers, digest, hex conversion and character filter against fixed expected
 * values. The raw AES functions are compared with published vectors, padding off; the text
 * operations add key fitting, padding and hex or Base64 on top of them. Those are pinned by exact
 * ciphertexts, by round trips and by inputs that must give no result. The tests share only the
 * constant key, so their order does not matter.
 */
#include "services/crypto/stringCco.h"

#include <gtest/gtest.h>

namespace {

// QByteArray::fromHex skips characters that are not hex digits instead of failing, so a typo in a
// vector shows up only as a later mismatch.
QByteArray hex(const char* text) {
    return QByteArray::fromHex(text);
}

// The key the app's own cases use; any 16 ASCII characters would do.
const QString kKey = QStringLiteral("TrimblyTestKey16");

}  // namespace

// FIPS-197 C.1 and SP 800-38A F.1.1 / F.2.1: the raw block ciphers the text
// operations stand on.
TEST(StringCCO, AesKnownAnswers) {
    // The iv is used only when cbc is true, so the ECB rows leave it empty. Plain and cipher must
    // be written in lower case, because they are compared with toHex(), which produces lower-case
    // digits.
    struct Case {
        const char* name;
        bool cbc;
        const char* key;
        const char* iv;
        const char* plain;
        const char* cipher;
    };
    const Case cases[] = {
        {"fips197 c1", false, "000102030405060708090a0b0c0d0e0f", "", "00112233445566778899aabbccddeeff",
         "69c4e0d86a7b0430d8cdb78070b4c55a"},
        {"sp800-38a ecb", false, "2b7e151628aed2a6abf7158809cf4f3c", "",
         "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
         "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
         "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
         "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4"},
        {"sp800-38a cbc", true, "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
         "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
         "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
         "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"
         "73bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The last argument turns padding off. With padding, the 16-byte FIPS plaintext would come
        // out as 32 bytes and could not equal the published block.
        const auto enc = c.cbc ? StringCCO::aes128CbcEncrypt(hex(c.plain), hex(c.key), hex(c.iv), false)
                               : StringCCO::aes128EcbEncrypt(hex(c.plain), hex(c.key), false);
        ASSERT_TRUE(enc.has_value());
        EXPECT_EQ(enc->toHex(), QByteArray(c.cipher));
        // Decrypts the published ciphertext, not the bytes just produced, so matching mistakes in
        // the two directions cannot cancel out.
        const auto dec = c.cbc ? StringCCO::aes128CbcDecrypt(hex(c.cipher), hex(c.key), hex(c.iv), false)
                               : StringCCO::aes128EcbDecrypt(hex(c.cipher), hex(c.key), false);
        ASSERT_TRUE(dec.has_value());
        EXPECT_EQ(dec->toHex(), QByteArray(c.plain));
    }
    // A key or vector of the wrong size never reaches the cipher.
    EXPECT_FALSE(StringCCO::aes128CbcEncrypt("x", QByteArray(15, 'k'), QByteArray(16, 'v'), true));
    // The key is right here and only the vector is a byte too long, so this check and the one
    // above each test a single wrong size.
    EXPECT_FALSE(StringCCO::aes128CbcEncrypt("x", QByteArray(16, 'k'), QByteArray(17, 'v'), true));
}

// RFC 1321 A.5, and the digest stopping at the first U+0000.
TEST(StringCCO, Md5) {
    // The last row appends QChar(0) separately, because a QString made from one char literal would
    // already end at the zero and the function would have nothing to cut.
    const std::pair<QString, const char*> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
        {QString("abc") + QChar(0) + "def", "900150983cd24fb0d6963f7d28e17f72"},
    };
    for (const auto& [text, digest] : cases) {
        EXPECT_EQ(StringCCO::md5(text), QString(digest)) << text.toStdString();
    }
}

// Golden values from the openssl command line with the same key bytes.
TEST(StringCCO, EcbTextCipher) {
    // The text is 14 bytes, so two bytes of padding complete one block and the result is 32 hex
    // digits, in upper case.
    EXPECT_EQ(StringCCO::AES128EncryptWithKey("hello pondrake", kKey),
              QString("2A270F1F06C9BACA768B3E70A1F32053"));
    // The same ciphertext in lower case must decrypt too.
    EXPECT_EQ(StringCCO::AES128DecryptWithKey("2a270f1f06c9baca768b3e70a1f32053", kKey),
              QString("hello pondrake"));

    // Empty text is padded to a full block, so its ciphertext is 32 hex digits and not an empty
    // string.
    const auto empty = StringCCO::AES128EncryptWithKey("", kKey);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, QString("0D4ACE4C2C95E3C0C6C8ADAA0773EF23"));
    EXPECT_EQ(StringCCO::AES128DecryptWithKey(*empty, kKey), QString(""));

    // These 11 characters take 19 bytes in UTF-8, so the padded text spans two blocks and a length
    // counted in characters would show up here.
    const QString text = QString::fromUtf8("Grüße, 加速 ✓");
    const auto round = StringCCO::AES128EncryptWithKey(text, kKey);
    ASSERT_TRUE(round.has_value());
    EXPECT_EQ(StringCCO::AES128DecryptWithKey(*round, kKey), text);

    // Wrong key (bad padding), 15 bytes, nothing at all: no text.
    EXPECT_FALSE(StringCCO::AES128DecryptWithKey(*round, "AnotherKey123456").has_value());
    EXPECT_FALSE(StringCCO::AES128DecryptWithKey(QString(30, '0'), kKey).has_value());
    EXPECT_FALSE(StringCCO::AES128DecryptWithKey("", kKey).has_value());

    // A short key is completed with zero bytes.
    EXPECT_EQ(StringCCO::AES128EncryptWithKey("x", "short"),
              StringCCO::AES128EncryptWithKey("x", QString("short") + QString(11, QChar(0))));
}

// The bytes FF FE never occur in UTF-8. They are encrypted with valid padding under the same key,
// so decryption itself succeeds and only the conversion to text can refuse them.
TEST(StringCCO, EcbDecryptRejectsPlaintextThatIsNotUtf8) {
    const auto cipher =
        StringCCO::aes128EcbEncrypt(QByteArray("\xff\xfe", 2), StringCCO::keyBytes(kKey), true);
    ASSERT_TRUE(cipher.has_value());
    EXPECT_FALSE(StringCCO::AES128DecryptWithKey(StringCCO::hexStringFromData(*cipher), kKey).has_value());
}

TEST(StringCCO, CbcNoPaddingTextCipher) {
    // A text that already fills a block still grows by another: 16 bytes become 32, which Base64
    // writes as 11 groups of 4, the 44 characters checked below.
    const auto sixteen = StringCCO::AES128EncryptNoPaddingkey("abcdefghijklmnop", kKey);
    ASSERT_TRUE(sixteen.has_value());
    EXPECT_EQ(*sixteen, QString("ht7IMy84zbjUDF/he8JTfn5WhfWkKJ0GESIDeVJ1uwk="));
    EXPECT_EQ(sixteen->size(), 44);
    EXPECT_EQ(QByteArray::fromBase64(sixteen->toLatin1()).size(), 32);
    EXPECT_EQ(StringCCO::AES128DecryptNoPaddingKey(*sixteen, kKey), QString("abcdefghijklmnop"));

    EXPECT_EQ(StringCCO::AES128EncryptNoPaddingkey("ab", kKey), QString("MvUgwK+2AA+1qQYH/urRMw=="));
    EXPECT_EQ(StringCCO::AES128DecryptNoPaddingKey("MvUgwK+2AA+1qQYH/urRMw==", kKey), QString("ab"));

    // The empty text gains a whole block of zeros.
    const auto empty = StringCCO::AES128EncryptNoPaddingkey("", kKey);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(QByteArray::fromBase64(empty->toLatin1()).size(), 16);
    EXPECT_EQ(StringCCO::AES128DecryptNoPaddingKey(*empty, kKey), QString(""));

    // Not strict Base64: zero bytes of ciphertext, which decrypt to the empty text.
    EXPECT_EQ(StringCCO::AES128DecryptNoPaddingKey("MvUgwK+2AA+1\nqQYH/urRMw==", kKey), QString(""));
    // A length that is not a whole block makes the cipher fail.
    EXPECT_FALSE(
        StringCCO::AES128DecryptNoPaddingKey(QString::fromLatin1(QByteArray(15, 'a').toBase64()), kKey));

    // Zero bytes inside the text stay; only the ends are trimmed.
    const QString inner = QString(QChar(0)) + "a" + QChar(0) + "b";
    // Zero, a, zero, b comes back as a, zero, b. The leading zero is trimmed along with the fill,
    // so a text that starts or ends with U+0000 does not survive the round trip.
    const auto innerCipher = StringCCO::AES128EncryptNoPaddingkey(inner, kKey);
    ASSERT_TRUE(innerCipher.has_value());
    EXPECT_EQ(StringCCO::AES128DecryptNoPaddingKey(*innerCipher, kKey), QString("a") + QChar(0) + "b");
}

TEST(StringCCO, HexConversions) {
    EXPECT_EQ(StringCCO::hexStringFromData(QByteArray("\x0a\xff", 2)), QString("0AFF"));
    EXPECT_EQ(StringCCO::hexStringFromData({}), QString(""));

    // Spaces are skipped and a lone last digit becomes the high half of its byte, so "0af" gives
    // 0A F0. A pair with a non-hex character still yields one byte, zero in these rows. Those
    // bytes are built with a count because a "\0" literal would make an empty array.
    const std::pair<const char*, QByteArray> cases[] = {
        {"0A FF", QByteArray("\x0a\xff", 2)},
        {"0af", QByteArray("\x0a\xf0", 2)},
        {"abc", QByteArray("\xab\xc0", 2)},
        {"0g", QByteArray(1, '\0')},
        {"zz", QByteArray(1, '\0')},
        {"  ", QByteArray()},
        {"", QByteArray()},
    };
    for (const auto& [text, bytes] : cases) {
        EXPECT_EQ(StringCCO::dataForHexString(QString(text)), bytes) << text;
    }
    // Absent input stays absent, unlike the empty string, which gives an empty array.
    EXPECT_FALSE(StringCCO::dataForHexString(std::nullopt).has_value());
}

// Only ASCII letters and digits pass, so é is dropped although Unicode counts it as a letter. The
// rejected ASCII characters below are the direct neighbours of the accepted ranges, such as '/'
// before '0' and ':' after '9', and catch a bound that is off by one.
TEST(StringCCO, LetterAndDigitFilter) {
    EXPECT_EQ(StringCCO::removeNotWordNumberCharacters(QString::fromUtf8("a-1 é")), QString("a1"));
    EXPECT_EQ(StringCCO::removeNotWordNumberCharacters(QString::fromUtf8("-- é_")), QString(""));
    EXPECT_EQ(StringCCO::removeNotWordNumberCharacters("Zz09"), QString("Zz09"));
    EXPECT_TRUE(StringCCO::charIsNum(u'0'));
    EXPECT_TRUE(StringCCO::charIsNum(u'9'));
    EXPECT_FALSE(StringCCO::charIsNum(u'/'));
    EXPECT_FALSE(StringCCO::charIsNum(u':'));
    EXPECT_TRUE(StringCCO::charIsZimu(u'A'));
    EXPECT_TRUE(StringCCO::charIsZimu(u'z'));
    EXPECT_FALSE(StringCCO::charIsZimu(u'@'));
    EXPECT_FALSE(StringCCO::charIsZimu(u'['));
    EXPECT_FALSE(StringCCO::charIsZimu(u'`'));
    EXPECT_FALSE(StringCCO::charIsZimu(u'{'));
    EXPECT_FALSE(StringCCO::charIsZimu(u'\u00e9'));
}
