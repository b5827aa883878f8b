#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

namespace zvproxy {

// Error base of the TUN code: the text is "<type name>: <detail>" so that a
// caught error names where it came from without a type switch.
class Exception : public std::exception {
  public:
    Exception() = default;
    explicit Exception(std::string text) : text_(std::move(text)) {}
    const char* what() const noexcept override { return text_.c_str(); }
    const std::string& text() const noexcept { return text_; }

  protected:
    void set_text(std::string text) { text_ = std::move(text); }

  private:
    std::string text_;
};

// A standard exception carrying a 32-bit code word beside its text. Bit 31 is
// a flag carried with the code; the low 31 bits are the code; 0 means no code.
class ExceptionCode : public std::exception {
  public:
    static constexpr uint32_t FLAG = 0x80000000u;
    ExceptionCode() = default;
    explicit ExceptionCode(uint32_t word) : word_(word) {}
    uint32_t code_word() const noexcept { return word_; }
    uint32_t code() const noexcept { return word_ & ~FLAG; }
    bool code_defined() const noexcept { return word_ != 0; }

  private:
    uint32_t word_ = 0;
};

// Declares `name` deriving from `base` whose text is "name: " + detail.
#define ZV_EXCEPTION_TYPE(name, base)                                           \
    class name : public base {                                                  \
      public:                                                                   \
        explicit name(const std::string& detail) : base(#name ": " + detail) {} \
    }

ZV_EXCEPTION_TYPE(number_parse_exception, Exception);
ZV_EXCEPTION_TYPE(option_error, Exception);

}  // namespace zvproxy
