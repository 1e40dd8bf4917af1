// Names of the keymaster interface's numbers as kmctl shows and parses them:
// tags, enumeration values and error codes. Unknown numbers render as
// numbers, so nothing the TA returns is ever dropped from a listing.
#ifndef KMCTL_NAMES_H_
#define KMCTL_NAMES_H_

#include <stdint.h>

#include <string>
#include <vector>

#include <keymaster/keymaster_defs.h>

namespace kmctl {

// "KM_TAG_PURPOSE", or "TAG_0x..." for an unknown tag.
std::string TagName(uint32_t tag);
// The value's name for enumerated tags ("KM_PURPOSE_SIGN"), else "".
std::string EnumValueName(uint32_t tag, uint32_t value);

// "KM_ERROR_VERIFICATION_FAILED", or "KM_ERROR_<n>" when unknown.
std::string ErrorName(int32_t error);
// One line on what the error means to the person who ran the command.
std::string ErrorMeaning(int32_t error);
// "KM_ERROR_VERIFICATION_FAILED (-30)".
std::string ErrorLabel(int32_t error);

// Short option words ("sign", "sha256", "gcm", "password", ...) to values.
// Each returns false for a word it does not know.
bool ParseAlgorithm(const std::string& word, keymaster_algorithm_t* out);
bool ParsePurpose(const std::string& word, keymaster_purpose_t* out);
bool ParseDigest(const std::string& word, keymaster_digest_t* out);
bool ParsePadding(const std::string& word, keymaster_padding_t* out);
bool ParseBlockMode(const std::string& word, keymaster_block_mode_t* out);
// "password", "fingerprint", "any", or a number (a bit mask).
bool ParseAuthType(const std::string& word, uint32_t* out);

// The option words each parser accepts, for help texts.
std::vector<std::string> PurposeWords();
std::vector<std::string> DigestWords();
std::vector<std::string> PaddingWords();
std::vector<std::string> BlockModeWords();

// Short word of a value (the reverse of the parsers): "sha256", "gcm".
std::string AlgorithmWord(uint32_t value);
std::string DigestWord(uint32_t value);
std::string PaddingWord(uint32_t value);
std::string BlockModeWord(uint32_t value);
std::string PurposeWord(uint32_t value);
std::string FormatWord(uint32_t value);

// Output size in bytes of a digest; 0 for none or unknown.
uint32_t DigestBytes(uint32_t digest);

}  // namespace kmctl

#endif  // KMCTL_NAMES_H_
