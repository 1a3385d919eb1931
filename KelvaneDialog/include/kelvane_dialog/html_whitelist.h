// HTML display text comes from a web page, is signed as it stands and is
// shown to the person who must approve it. Anything a page can hide with
// style (display:none, zero size, white on white, <style> blocks, the hidden
// attribute, <font color>) would be signed but never seen, so the dialog
// renders only what this whitelist writes: a few formatting tags without a
// single attribute, and text that is escaped again so that nothing the page
// sent becomes markup.
#pragma once

#include <string>
#include <string_view>

namespace kelvane::dialog {

// Rewrites page HTML into the whitelisted form:
// - b, strong, i, em, u, br, hr, p, div, span, h1-h6, ul, ol, li, table,
//   thead, tbody, tfoot, tr, td, th, pre, code, blockquote stay, always
//   written without attributes; end tags only close what is open, and
//   whatever is still open at the end is closed;
// - elements that hold no readable text or can hide or load something
//   (script, style, head, title, template, iframe, object, embed, img, svg,
//   math, noscript, form controls...) are dropped with their content;
// - any other tag (a, font, s, sub, small, unknown names...) is dropped and
//   its text kept;
// - comments, doctype and processing instructions are dropped; CDATA
//   sections keep their text;
// - text is written escaped; character references are decoded first (named
//   ones from a common set, numeric ones whole), so "&lt;b&gt;" stays text;
//   NUL, other control characters and invalid UTF-8 show as U+FFFD.
// Runs in linear time; nesting deeper than kMaxHtmlDepth keeps the text but
// drops the tags.
std::string sanitizeDisplayHtml(std::string_view html);

inline constexpr std::size_t kMaxHtmlDepth = 64;

} // namespace kelvane::dialog
