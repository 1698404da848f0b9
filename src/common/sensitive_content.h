// Sensitive-content screen: answers whether a text (a notification preview, a
// reply to be read aloud, a work observation) carries a credential marker or
// a word shaped like an opaque secret. It only answers; the caller decides
// what to do. Pure functions; any thread. Its rules differ from redaction.h's
// on purpose.
#pragma once

#include <string_view>

namespace talix::sensitive_content {

// Yes when the ASCII-lower-cased text holds a credential marker (or "sk-"
// anywhere), or when a segment of the text between separators (Unicode white
// space and "'(),;<>[]{}), trimmed of !./:=?\ at both ends and 24 to 512
// ASCII bytes long, is a dotted token or an opaque secret; also yes for any
// shape of credential_shapes.h.
bool contains_sensitive_content(std::string_view text);

// Yes for one trimmed token that, without its "-", "." and "_", is at least
// 24 characters of base64 letters with a letter and either a digit or both
// letter cases, or at least 32 hexadecimal digits.
bool looks_like_opaque_secret(std::string_view token);

}  // namespace talix::sensitive_content
