/*
 * Wraps OpenSSL's AES-128 and MD5 for Qt strings and adds the text forms around them. The string
 * methods turn text and key into bytes, go through the CBC or ECB helpers into runCipher, and
 * return hex or base64; the decrypting ones take the same path backwards and end with a UTF-8
 * check. Failures of the cipher travel up as an empty optional. Encrypting and decrypting must use
 * the same pair of methods, because mode, padding and text form differ between the pairs.
 */
#include "services/crypto/stringCco.h"

#include <openssl/evp.h>

#include <QDebug>
#include <QStringDecoder>
#include <memory>

namespace {

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// One EVP pass over the whole input; none on any failure of the cipher.
std::optional<QByteArray> runCipher(const EVP_CIPHER* cipher, bool encrypt, const QByteArray& input,
                                    const QByteArray& key, const QByteArray& iv, bool padding) {
    // An empty IV is let through for ECB, which uses none; the CBC helpers check for a full one
    // themselves.
    if (key.size() != 16 || (!iv.isEmpty() && iv.size() != 16)) {
        return std::nullopt;
    }
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    if (!ctx) {
        return std::nullopt;
    }
    const auto* keyPtr = reinterpret_cast<const unsigned char*>(key.constData());
    const auto* ivPtr = iv.isEmpty() ? nullptr : reinterpret_cast<const unsigned char*>(iv.constData());
    if (EVP_CipherInit_ex(ctx.get(), cipher, nullptr, keyPtr, ivPtr, encrypt ? 1 : 0) != 1) {
        return std::nullopt;
    }
    // Without padding, input whose length is not a multiple of 16 makes the final step fail.
    EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0);
    // Padding adds up to one whole block: 16 bytes of input encrypt to 32, which just fits.
    QByteArray out(input.size() + 16, '\0');
    auto* outPtr = reinterpret_cast<unsigned char*>(out.data());
    int written = 0;
    if (!input.isEmpty() && EVP_CipherUpdate(ctx.get(), outPtr, &written,
                                             reinterpret_cast<const unsigned char*>(input.constData()),
                                             static_cast<int>(input.size())) != 1) {
        return std::nullopt;
    }
    int tail = 0;
    if (EVP_CipherFinal_ex(ctx.get(), outPtr + written, &tail) != 1) {
        return std::nullopt;
    }
    // Cuts the buffer to what was really written, since decrypting with padding gives fewer bytes
    // than went in.
    out.resize(written + tail);
    return out;
}

std::optional<QString> strictUtf8(const QByteArray& bytes) {
    // Stateless makes a sequence cut off at the end count as an error instead of being held back
    // for a next call.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return text;
}

// Knows digits and lower-case letters only, so callers lower the text first; any other character
// counts as 0.
int nibble(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return 0;
}

}  // namespace

// Brings a key of any length to exactly 16 bytes: "abc" becomes its 3 bytes and 13 zeros, and a
// longer key loses everything after byte 16. The cut is made in UTF-8 bytes, not characters.
QByteArray StringCCO::keyBytes(const QString& key) {
    QByteArray bytes = key.toUtf8().left(16);
    bytes.append(QByteArray(16 - bytes.size(), '\0'));
    return bytes;
}

std::optional<QByteArray> StringCCO::aes128CbcEncrypt(const QByteArray& plain, const QByteArray& key,
                                                      const QByteArray& iv, bool pkcs7Padding) {
    if (iv.size() != 16) {
        return std::nullopt;
    }
    return runCipher(EVP_aes_128_cbc(), true, plain, key, iv, pkcs7Padding);
}

std::optional<QByteArray> StringCCO::aes128CbcDecrypt(const QByteArray& cipher, const QByteArray& key,
                                                      const QByteArray& iv, bool pkcs7Padding) {
    if (iv.size() != 16) {
        return std::nullopt;
    }
    return runCipher(EVP_aes_128_cbc(), false, cipher, key, iv, pkcs7Padding);
}

std::optional<QByteArray> StringCCO::aes128EcbEncrypt(const QByteArray& plain, const QByteArray& key,
                                                      bool pkcs7Padding) {
    return runCipher(EVP_aes_128_ecb(), true, plain, key, {}, pkcs7Padding);
}

std::optional<QByteArray> StringCCO::aes128EcbDecrypt(const QByteArray& cipher, const QByteArray& key,
                                                      bool pkcs7Padding) {
    return runCipher(EVP_aes_128_ecb(), false, cipher, key, {}, pkcs7Padding);
}

std::optional<QString> StringCCO::AES128EncryptWithKey(const QString& text, const QString& key) {
    // PKCS#7 padding lets text of any length through: 5 bytes become one block and so 32 hex
    // digits.
    const auto cipher = aes128EcbEncrypt(text.toUtf8(), keyBytes(key), true);
    if (!cipher) {
        return std::nullopt;
    }
    return hexStringFromData(*cipher);
}

std::optional<QString> StringCCO::AES128DecryptWithKey(const QString& hex, const QString& key) {
    const auto cipher = dataForHexString(hex);
    const auto plain = aes128EcbDecrypt(cipher.value_or(QByteArray()), keyBytes(key), true);
    if (!plain) {
        return std::nullopt;
    }
    return strictUtf8(*plain);
}

std::optional<QString> StringCCO::AES128EncryptNoPaddingkey(const QString& text, const QString& key) {
    const QByteArray k = keyBytes(key);
    QByteArray plain = text.toUtf8();
    // Always 1 to 16 zero bytes: a whole block when the length is already a multiple of 16.
    plain.append(QByteArray(16 - plain.size() % 16, '\0'));
    // The plain text is already filled up to whole blocks, so the cipher's own padding stays off.
    // The key serves as the IV too, and decrypting has to do the same.
    const auto cipher = aes128CbcEncrypt(plain, k, k, false);
    if (!cipher) {
        return std::nullopt;
    }
    return QString::fromLatin1(cipher->toBase64());
}

std::optional<QString> StringCCO::AES128DecryptNoPaddingKey(const QString& base64, const QString& key) {
    const QByteArray k = keyBytes(key);
    const auto decoded =
        QByteArray::fromBase64Encoding(base64.toUtf8(), QByteArray::AbortOnBase64DecodingErrors);
    // Text that is not valid base64 goes on as empty input, which without padding decrypts to an
    // empty text rather than none.
    const QByteArray cipher = decoded ? *decoded : QByteArray();
    const auto plain = aes128CbcDecrypt(cipher, k, k, false);
    if (!plain) {
        return std::nullopt;
    }
    auto text = strictUtf8(*plain);
    if (!text) {
        return std::nullopt;
    }
    // Takes off the zero filling. Zeros at either end of the original text go with it, while those
    // in the middle stay.
    qsizetype begin = 0;
    qsizetype end = text->size();
    while (begin < end && text->at(begin) == QChar(0)) {
        ++begin;
    }
    while (end > begin && text->at(end - 1) == QChar(0)) {
        --end;
    }
    return text->mid(begin, end - begin);
}

QString StringCCO::hexStringFromData(const QByteArray& data) {
    return QString::fromLatin1(data.toHex()).toUpper();
}

std::optional<QByteArray> StringCCO::dataForHexString(const std::optional<QString>& text) {
    if (!text) {
        return std::nullopt;
    }
    const QByteArray s = text->toLower().toUtf8();
    QByteArray out;
    qsizetype i = 0;
    while (true) {
        // Spaces are skipped only before a byte's first digit: "4a 4B" gives 4a 4b, but in "a bc"
        // the space counts as the second digit and the result is a0 bc.
        while (i < s.size() && s[i] == ' ') {
            ++i;
        }
        if (i >= s.size()) {
            break;
        }
        int byte = nibble(s[i]) << 4;
        ++i;
        // An odd last digit becomes the high half of its byte: "abc" gives ab c0.
        if (i < s.size()) {
            byte |= nibble(s[i]);
            ++i;
        }
        out.append(static_cast<char>(byte));
    }
    return out;
}

QString StringCCO::md5(const QString& text) {
    // Hashes only up to the first null character, as a C string would end there.
    const qsizetype nul = text.indexOf(QChar(0));
    const QByteArray bytes = (nul < 0 ? text : text.left(nul)).toUtf8();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.constData(), static_cast<size_t>(bytes.size()), digest, &length, EVP_md5(),
                   nullptr) != 1) {
        return {};
    }
    return QString::fromLatin1(
        QByteArray(reinterpret_cast<const char*>(digest), static_cast<int>(length)).toHex());
}

bool StringCCO::charIsNum(char16_t unit) {
    // The unsigned conversion makes one comparison enough: a unit below '0' wraps round to a huge
    // number and fails the test.
    return static_cast<unsigned>(unit - 48) < 10u;
}

bool StringCCO::charIsZimu(char16_t unit) {
    // Clearing bit 0x20 folds lower case onto upper: 'z' (122) becomes 90, less 65 is 25, and
    // passes. '@' (64) gives -1, which wraps to 65535 and fails.
    return static_cast<uint16_t>((unit & ~0x20) - 65) < 26u;
}

QString StringCCO::removeNotWordNumberCharacters(const QString& text) {
    QString result = text;
    qsizetype i = 0;
    while (i < result.size()) {
        const char16_t unit = result.at(i).unicode();
        if (!charIsNum(unit) && !charIsZimu(unit)) {
            qDebug().noquote() << " removeSpecialCharacters str=" + QString(QChar(unit));
            // The next unit slides into this place, so the index must not advance, or that unit
            // would go unchecked.
            result.remove(i, 1);
            continue;
        }
        ++i;
    }
    qDebug().noquote() << " removeSpecialCharacters after str=" + result;
    return result;
}
