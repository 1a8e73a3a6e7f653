// Double-quoted text for messages, in the manner of Go's strconv.Quote (the "%q" verb).
//
// Quotes and backslashes get a backslash; \a \b \f \n \r \t \v use their short escapes;
// other control characters and DEL become \x.., and every other code point that is not
// printable becomes \u.... or \U........; printable non-ASCII characters stay as they are
// (UTF-8); each byte that is not part of valid UTF-8 becomes \x... "Printable" means a
// letter, mark, number, punctuation character or symbol, or the ASCII space.
//
//   Quote("3000/tcp")   // "\"3000/tcp\""
//   Quote("a\tb\xff")   // "\"a\\tb\\xff\""
//   Quote("café")       // "\"café\""
#pragma once

#include <string>
#include <string_view>

namespace vorlen {

// Returns s in double quotes with the escapes above.
std::string Quote(std::string_view s);

// Returns s for a terminal line: control characters (C0, DEL and C1) and bytes that are
// not part of valid UTF-8 become \x.. escapes, one per byte (a C1 character is two);
// everything else, non-ASCII text included, stays exactly as it is. Text that a peer
// sent must pass through here before it is printed, or it could move the cursor, rewrite
// the line or retitle the window.
//
//   EscapeControls("GET /\x1b]0;hi\x07")   // GET /\x1b]0;hi\x07, each escape spelt out
std::string EscapeControls(std::string_view s);

// True for the code points that Quote writes unchanged (besides '"' and '\\', which it
// escapes): letters, marks, numbers, punctuation, symbols and U+0020.
bool IsPrint(char32_t r);

}  // namespace vorlen
