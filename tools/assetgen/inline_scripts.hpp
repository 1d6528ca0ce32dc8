#pragma once
// Finds the inline scripts of an HTML page the way a browser's tokenizer
// sees them, so that their hashes can go into the page's policy.
//
// Line breaks are normalised first (CR LF and lone CR become LF), as the
// browser does before anything else. Then the page is tokenised: comments,
// doctypes and other markup declarations are skipped; every start tag is
// read with its attributes, so a quoted ">" or "<script>" inside an
// attribute value does not open anything; the contents of style, textarea,
// title and xmp elements are raw text and skipped to their end tags. A script
// element's text runs from the end of its start tag to the next "</script"
// in any letter case that is followed by white space, "/", ">" or the end of
// the page (to the end of the page when there is none). A script with a
// "src" attribute (any case) is not inline and yields nothing.
//
// Not modelled: the escaped states of script data ("<!--" followed by a
// nested "<script>" inside a script), which only hand-written pages use.
//
// Works on any bytes (never fails); pure and re-entrant.
#include <string>
#include <string_view>
#include <vector>

namespace vk::assetgen {

// The page with its line breaks normalised.
[[nodiscard]] std::string normalize_newlines(std::string_view html);

// The texts of the page's inline scripts, in page order, from the
// normalised page.
[[nodiscard]] std::vector<std::string> inline_scripts(std::string_view html);

}  // namespace vk::assetgen
