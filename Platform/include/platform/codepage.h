// Conversions between UTF-16 and the byte strings of a Windows-style code
// page number, through iconv:
//   0      the system's code page: the one the local-machine setting
//          "Software\MZTKelvane\Component" "SystemCodePage" (dword) names,
//          else the codeset of the locale the environment names (LC_ALL,
//          LC_CTYPE, LANG; read once), and UTF-8 when the environment names
//          none, names C or POSIX, or names a locale that is not installed
//   65001  UTF-8
//   950    Big5 (iconv "CP950", or "BIG5" where CP950 is unknown)
//   n      iconv "CP<n>"
// As on Windows, a character that the target cannot hold becomes "?", and a
// byte sequence that is not valid in the source becomes U+FFFD.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qo::platform {

inline constexpr std::uint32_t kCodePageSystem = 0;
inline constexpr std::uint32_t kCodePageBig5 = 950;
inline constexpr std::uint32_t kCodePageUtf8 = 65001;

// The local-machine setting that makes code page 0 mean another code page.
inline constexpr const char* kSystemCodePageKey = "Software\\MZTKelvane\\Component";
inline constexpr const char* kSystemCodePageValue = "SystemCodePage";

// The code page that 0 stands for: the setting when it names one (non-zero),
// else 0 (the locale's codeset).
std::uint32_t systemCodePage();

// The codeset behind a locale name as code page 0 reads it: UTF-8 for no
// name, "C", "POSIX", a locale that is not installed, or one whose codeset
// is plain ASCII.
std::string localeCodeset(const char* localeName);

// The Windows number of the code page that conversions with `codePage`
// use: 0 resolved through the setting and the locale (65001 for UTF-8, 950
// for Big5, n for "CP<n>", 28590+n for ISO-8859-n); 0 still when the
// locale's codeset has no such number.
std::uint32_t codePageNumber(std::uint32_t codePage);

// The iconv name of a code page ("UTF-8", "CP950", "CP1252", the locale's
// codeset for 0).
std::string codePageCharset(std::uint32_t codePage);

// False when iconv knows no such code page; `out` is then empty. Buffers that
// held the text are wiped, as the text may be a PIN or data to be signed.
[[nodiscard]] bool wideToCodePage(std::uint32_t codePage, std::u16string_view text,
                                  std::string& out);
[[nodiscard]] bool codePageToWide(std::uint32_t codePage, std::string_view bytes,
                                  std::u16string& out);

} // namespace qo::platform
