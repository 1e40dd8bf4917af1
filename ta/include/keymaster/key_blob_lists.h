// What a key blob shows without any key: its two authorization lists, which
// it carries in the clear. The host reads them through this function, the
// blob code's own parser (orvik_keymaster_utils), never through offsets of
// its own.
#ifndef KEYMASTER_KEY_BLOB_LISTS_H_
#define KEYMASTER_KEY_BLOB_LISTS_H_

#include <stddef.h>
#include <stdint.h>

#include <keymaster/authorization_set.h>

namespace keymaster {

// The hardware-enforced and software-enforced lists of a blob, read as the
// TA reads them when it opens one (bytes after the software list and
// before the tag are ignored there too), but with no key and no check of
// the tag: a hint for choosing operation defaults and for telling a blob
// from another file. False when the bytes are not laid out as a blob. The
// TA checks everything, lists included, when the blob is used.
bool ReadKeyBlobClearLists(const uint8_t* blob, size_t size, AuthorizationSet* hw_enforced,
                           AuthorizationSet* sw_enforced);

}  // namespace keymaster

#endif  // KEYMASTER_KEY_BLOB_LISTS_H_
