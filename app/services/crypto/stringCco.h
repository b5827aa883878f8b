#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

// The text cipher and encoding operations every part of the app shares: AES-128
// ECB with PKCS#7 padding and upper-case hexadecimal ciphertext, AES-128 CBC
// without padding (the key doubling as the vector) with Base64 ciphertext, hex
// conversions, MD5 and an ASCII letter/digit filter. Keys are always the
// caller's (settings or derived at run time); none lives here. Every operation
// is stateless and may run on any thread.
class StringCCO {
  public:
    // ECB, PKCS#7; the receiver's UTF-8 bytes; upper-case hex, or none.
    static std::optional<QString> AES128EncryptWithKey(const QString& text, const QString& key);
    // The receiver is hex ciphertext (either case); none on a cipher failure,
    // bad padding or plaintext that is not UTF-8.
    static std::optional<QString> AES128DecryptWithKey(const QString& hex, const QString& key);
    // CBC without padding: the text is completed with 1 to 16 zero bytes; Base64.
    static std::optional<QString> AES128EncryptNoPaddingkey(const QString& text, const QString& key);
    // Strict Base64 in (anything else counts as no bytes); zero bytes trimmed at both ends.
    static std::optional<QString> AES128DecryptNoPaddingKey(const QString& base64, const QString& key);

    static QString hexStringFromData(const QByteArray& data);
    static std::optional<QByteArray> dataForHexString(const std::optional<QString>& text);
    // MD5 of the UTF-8 bytes before the first U+0000, 32 lower-case hex digits.
    static QString md5(const QString& text);
    static QString removeNotWordNumberCharacters(const QString& text);
    static bool charIsNum(char16_t unit);
    static bool charIsZimu(char16_t unit);

    // The 16-byte AES-128 key of a key text: its UTF-8 bytes, cut at 16 or
    // completed with zero bytes.
    static QByteArray keyBytes(const QString& key);

    // AES-128-CBC over raw bytes with an explicit 16-byte key and vector;
    // none when either is not 16 bytes or the cipher fails.
    static std::optional<QByteArray> aes128CbcEncrypt(const QByteArray& plain, const QByteArray& key,
                                                      const QByteArray& iv, bool pkcs7Padding);
    static std::optional<QByteArray> aes128CbcDecrypt(const QByteArray& cipher, const QByteArray& key,
                                                      const QByteArray& iv, bool pkcs7Padding);
    static std::optional<QByteArray> aes128EcbEncrypt(const QByteArray& plain, const QByteArray& key,
                                                      bool pkcs7Padding);
    static std::optional<QByteArray> aes128EcbDecrypt(const QByteArray& cipher, const QByteArray& key,
                                                      bool pkcs7Padding);
};
