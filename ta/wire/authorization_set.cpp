/*
 * Keeps tagged parameters in two heap arrays: fixed-size elements, and an indirect block holding
 * the bytes that blob elements point to. Appends and copies reserve room first, and growing the
 * indirect block shifts the blob pointers to the new memory. A failed allocation or malformed
 * input empties the set and marks its state; lookups then find nothing and appends return false
 * until Reinitialize or Deserialize starts over. The wire form is the indirect block, element
 * count, elements size and elements, with blobs given as length and offset into the block.
 */
#include <keymaster/authorization_set.h>

#include <string.h>

#include <new>

#include <openssl/crypto.h>

#include <keymaster/byte_reader.h>
#include <keymaster/km_assert.h>
#include <keymaster/logger.h>

namespace keymaster {

namespace {

// Code that reads elem.blob has to pass this test first, because in other elements the same union
// storage holds a number.
bool is_blob_tag(keymaster_tag_t tag) {
    const keymaster_tag_type_t type = keymaster_tag_get_type(tag);
    return type == KM_BIGNUM || type == KM_BYTES;
}

// Sum of the blob lengths of an element array: the indirect block a copy of
// it needs.
size_t ComputeIndirectDataSize(const keymaster_key_param_t* elems, size_t count) {
    // Shared bytes are counted once per element: two blobs over the same 6 bytes need 12, since
    // the copy gives each its own run.
    size_t size = 0;
    for (size_t i = 0; i < count; ++i) {
        if (is_blob_tag(elems[i].tag)) size += elems[i].blob.data_length;
    }
    return size;
}

// Encoded bytes of one element: the u32 tag plus its value.
size_t ElementSerializedSize(keymaster_tag_t tag) {
    // These sizes must match what Serialize appends per type, or the elements size written ahead
    // of the elements would be wrong. A blob counts 8 bytes for its length and offset; its content
    // is counted with the indirect block.
    switch (keymaster_tag_get_type(tag)) {
    case KM_ENUM:
    case KM_ENUM_REP:
    case KM_UINT:
    case KM_UINT_REP:
        return 4 + 4;
    case KM_ULONG:
    case KM_DATE:
    case KM_ULONG_REP:
        return 4 + 8;
    case KM_BOOL:
        return 4 + 1;
    case KM_BIGNUM:
    case KM_BYTES:
        return 4 + 8;
    default:  // KM_INVALID and the undefined types: the bare tag
        return 4;
    }
}

}  // namespace

AuthorizationSet::AuthorizationSet(const AuthorizationSet& other) {
    // A copy of a failed set stays failed (and empty), so that a caller who
    // reads the copy's state still learns of the failure.
    if (other.state_ != Valid) {
        state_ = other.state_;
        return;
    }
    Reinitialize(other.elems_, other.elems_count_);
}

AuthorizationSet::AuthorizationSet(AuthorizationSet&& other) noexcept
    : elems_(other.elems_),
      elems_count_(other.elems_count_),
      elems_capacity_(other.elems_capacity_),
      indirect_data_(other.indirect_data_),
      indirect_data_size_(other.indirect_data_size_),
      indirect_data_capacity_(other.indirect_data_capacity_),
      state_(other.state_) {
    // Both destructors would free the same arrays if the source kept them. The source ends as an
    // empty set in state Valid, even if it had failed before.
    other.elems_ = nullptr;
    other.elems_count_ = 0;
    other.elems_capacity_ = 0;
    other.indirect_data_ = nullptr;
    other.indirect_data_size_ = 0;
    other.indirect_data_capacity_ = 0;
    other.state_ = Valid;
}

AuthorizationSet::~AuthorizationSet() { FreeData(); }

// Replaces the contents with a packed copy of count elements; a null elems or a count of 0 leaves
// a valid empty set. On false the set is empty and marked AllocationFailed.
bool AuthorizationSet::Reinitialize(const keymaster_key_param_t* elems, size_t count) {
    // Re-initializing from this set's own array is a no-op; anything else
    // aliasing it would be freed before it is copied.
    if (elems != nullptr && elems == elems_ && count == elems_count_) return true;
    KM_ASSERT(elems == nullptr || elems_ == nullptr || elems + count <= elems_ ||
              elems >= elems_ + elems_capacity_);
    // Besides releasing the old arrays, this resets state_ to Valid, without which the reserve
    // calls below would refuse a set that had failed. It also drops the capacity to 0, so the
    // indirect block gets exactly the needed size, as CopyIndirectData requires.
    FreeData();
    if (elems != nullptr && count > 0) {
        if (!reserve_elems(count)) return false;
        if (!reserve_indirect(ComputeIndirectDataSize(elems, count))) return false;
        // The copied blob pointers still aim at the source's bytes until CopyIndirectData reads
        // through them and replaces them. That loop runs over elems_count_, so the count is set
        // before the call.
        memcpy(elems_, elems, count * sizeof(*elems_));
        elems_count_ = count;
        CopyIndirectData();
    }
    state_ = Valid;
    return true;
}

// Makes room for count elements in total, not count more. If memory runs out the whole set is
// dropped, existing elements included.
bool AuthorizationSet::reserve_elems(size_t count) {
    if (state_ != Valid) return false;
    if (elems_capacity_ >= count) return true;
    keymaster_key_param_t* fresh = new (std::nothrow) keymaster_key_param_t[count];
    if (fresh == nullptr) {
        set_invalid(AllocationFailed);
        return false;
    }
    if (elems_count_ > 0) memcpy(fresh, elems_, elems_count_ * sizeof(*elems_));
    if (elems_ != nullptr) {
        OPENSSL_cleanse(elems_, elems_capacity_ * sizeof(*elems_));
        delete[] elems_;
    }
    elems_ = fresh;
    elems_capacity_ = count;
    return true;
}

// Makes room for length bytes in total and moves the existing bytes with their offsets unchanged.
// A length of 0 returns early and may leave the block null.
bool AuthorizationSet::reserve_indirect(size_t length) {
    if (state_ != Valid) return false;
    if (indirect_data_capacity_ >= length) return true;
    uint8_t* fresh = new (std::nothrow) uint8_t[length];
    if (fresh == nullptr) {
        set_invalid(AllocationFailed);
        return false;
    }
    if (indirect_data_ != nullptr && indirect_data_size_ > 0)
        memcpy(fresh, indirect_data_, indirect_data_size_);
    // Re-point every blob element at the same offset in the new block.
    for (size_t i = 0; i < elems_count_; ++i) {
        if (is_blob_tag(elems_[i].tag) && elems_[i].blob.data != nullptr) {
            // With the old block at 1000, the new one at 5000 and data at 1012, the offset 12
            // gives 5012. The subtraction needs the old base, so indirect_data_ is replaced after
            // this loop.
            elems_[i].blob.data = fresh + (elems_[i].blob.data - indirect_data_);
        }
    }
    if (indirect_data_ != nullptr) {
        OPENSSL_cleanse(indirect_data_, indirect_data_capacity_);
        delete[] indirect_data_;
    }
    indirect_data_ = fresh;
    indirect_data_capacity_ = length;
    return true;
}

// Packs the blob bytes end to end in element order. On entry the blob pointers must refer to
// memory outside this block, because the first step wipes it.
void AuthorizationSet::CopyIndirectData() {
    if (indirect_data_ != nullptr) OPENSSL_cleanse(indirect_data_, indirect_data_capacity_);
    uint8_t* indirect_data_pos = indirect_data_;
    for (size_t i = 0; i < elems_count_; ++i) {
        keymaster_key_param_t& elem = elems_[i];
        if (!is_blob_tag(elem.tag)) continue;
        const size_t len = elem.blob.data_length;
        // Checked as a length before copying, so the position is never formed
        // past the block.
        const size_t used = static_cast<size_t>(indirect_data_pos - indirect_data_);
        if (len > indirect_data_capacity_ - used || (len > 0 && indirect_data_ == nullptr)) {
            AssertionFailed("indirect_data_pos <= indirect_data_ + indirect_data_capacity_",
                            __FILE__, __LINE__, __func__);
        }
        if (len > 0) memcpy(indirect_data_pos, elem.blob.data, len);
        elem.blob.data = indirect_data_pos;
        indirect_data_pos += len;
    }
    // The block was reserved as the sum of these same lengths, so the copy has to fill it to the
    // last byte; spare capacity would fail here.
    KM_ASSERT(indirect_data_pos == indirect_data_ + indirect_data_capacity_);
    indirect_data_size_ = static_cast<size_t>(indirect_data_pos - indirect_data_);
}

// begin is the index of the previous hit and is itself excluded; a negative value starts at
// element 0. Feeding the result back in walks through duplicates, as GetTagCount does.
int AuthorizationSet::find(keymaster_tag_t tag, int begin) const {
    if (state_ != Valid) return -1;
    size_t i = begin < 0 ? 0 : static_cast<size_t>(begin) + 1;
    for (; i < elems_count_; ++i) {
        if (elems_[i].tag == tag) return static_cast<int>(i);
    }
    return -1;
}

bool AuthorizationSet::Contains(keymaster_tag_t tag, uint32_t value) const {
    if (state_ != Valid) return false;
    for (size_t i = 0; i < elems_count_; ++i) {
        if (elems_[i].tag == tag && elems_[i].enumerated == value) return true;
    }
    return false;
}

size_t AuthorizationSet::GetTagCount(keymaster_tag_t tag) const {
    size_t n = 0;
    for (int pos = find(tag); pos != -1; pos = find(tag, pos)) ++n;
    return n;
}

// A failed set or an index out of range gives a zeroed element, so the -1 from find may be passed
// in unchecked. The result is a copy, but a blob in it still points into this set's indirect
// block.
keymaster_key_param_t AuthorizationSet::operator[](int index) const {
    if (state_ != Valid || index < 0 || static_cast<size_t>(index) >= elems_count_) {
        keymaster_key_param_t empty{};
        return empty;
    }
    return elems_[index];
}

namespace {

// Index of the n-th occurrence (from 0) of tag, or -1.
int FindInstance(const AuthorizationSet& set, keymaster_tag_t tag, size_t instance) {
    // For tags A, B, A and instance 1, find gives 0 and the loop then searches on from there and
    // gives 2. Instance 2 ends at -1.
    int pos = set.find(tag);
    for (size_t n = 0; pos != -1 && n < instance; ++n) pos = set.find(tag, pos);
    return pos;
}

}  // namespace

// The first of several duplicates wins, and *value is left untouched on false.
bool AuthorizationSet::GetTagValueEnum(keymaster_tag_t tag, uint32_t* value) const {
    const int pos = find(tag);
    if (pos == -1) return false;
    *value = elems_[pos].enumerated;
    return true;
}

bool AuthorizationSet::GetTagValueEnumRep(keymaster_tag_t tag, size_t instance,
                                          uint32_t* value) const {
    const int pos = FindInstance(*this, tag, instance);
    if (pos == -1) return false;
    *value = elems_[pos].enumerated;
    return true;
}

bool AuthorizationSet::GetTagValueInt(keymaster_tag_t tag, uint32_t* value) const {
    const int pos = find(tag);
    if (pos == -1) return false;
    *value = elems_[pos].integer;
    return true;
}

bool AuthorizationSet::GetTagValueLong(keymaster_tag_t tag, uint64_t* value) const {
    const int pos = find(tag);
    if (pos == -1) return false;
    *value = elems_[pos].long_integer;
    return true;
}

bool AuthorizationSet::GetTagValueLongRep(keymaster_tag_t tag, size_t instance,
                                          uint64_t* value) const {
    const int pos = FindInstance(*this, tag, instance);
    if (pos == -1) return false;
    *value = elems_[pos].long_integer;
    return true;
}

bool AuthorizationSet::GetTagValueDate(keymaster_tag_t tag, uint64_t* value) const {
    const int pos = find(tag);
    if (pos == -1) return false;
    *value = elems_[pos].date_time;
    return true;
}

// Hands out a pointer into the indirect block, not a copy, so it must not be used after an append
// that grows the block or after the set is cleared, reinitialized or destroyed.
bool AuthorizationSet::GetTagValueBlob(keymaster_tag_t tag, keymaster_blob_t* value) const {
    const int pos = find(tag);
    if (pos == -1) return false;
    *value = elems_[pos].blob;
    return true;
}

bool AuthorizationSet::GetTagValueBool(keymaster_tag_t tag) const {
    // A false element is treated as absent: only a true one sets the flag.
    for (int pos = find(tag); pos != -1; pos = find(tag, pos)) {
        if (elems_[pos].boolean) return true;
    }
    return false;
}

// Appends one element and copies its blob bytes, so the set does not depend on the caller's memory
// afterwards. A null blob with a length above 0 returns false but leaves the set valid, while a
// failed allocation empties it and marks it failed.
bool AuthorizationSet::push_back(const keymaster_key_param_t& elem) {
    if (state_ != Valid) return false;
    // Taken before any growth: elem may be one of this set's own elements,
    // and its bytes may lie in this set's indirect block.
    keymaster_key_param_t copy = elem;
    if (elems_count_ >= elems_capacity_) {
        if (!reserve_elems(elems_capacity_ == 0 ? 8 : elems_capacity_ * 2)) return false;
    }
    if (is_blob_tag(copy.tag)) {
        const size_t len = copy.blob.data_length;
        const uint8_t* src = copy.blob.data;
        if (src == nullptr && len > 0) return false;  // a length without bytes
        const bool own_bytes = src != nullptr && indirect_data_ != nullptr &&
                               src >= indirect_data_ &&
                               src < indirect_data_ + indirect_data_capacity_;
        const size_t own_offset = own_bytes ? static_cast<size_t>(src - indirect_data_) : 0;
        if (indirect_data_capacity_ - indirect_data_size_ < len) {
            // The limit keeps 2 * (capacity + len) within size_t; a wrapped result would reserve
            // too little for the memcpy below.
            if (len > (SIZE_MAX / 2) - indirect_data_capacity_) {
                set_invalid(AllocationFailed);
                return false;
            }
            // Doubling leaves spare room: in an empty set a 10-byte blob makes a block of 20, and
            // a 15-byte blob then finds 10 free and grows it to 2 * (20 + 15) = 70.
            if (!reserve_indirect(2 * (indirect_data_capacity_ + len))) return false;
            if (own_bytes) src = indirect_data_ + own_offset;  // the block moved
        }
        KM_ASSERT(len == 0 || indirect_data_ != nullptr);
        uint8_t* dest = indirect_data_ + indirect_data_size_;
        if (len > 0) memcpy(dest, src, len);
        indirect_data_size_ += len;
        copy.blob.data = dest;
    }
    elems_[elems_count_++] = copy;
    return true;
}

// Reserving both totals first means the single appends below need no allocation, so the reference
// to set.elems_[i] stays good even when a set is appended to itself.
bool AuthorizationSet::push_back(const AuthorizationSet& set) {
    if (state_ != Valid) return false;
    // Taken before reserving: set may be this set.
    const size_t other_count = set.elems_count_;
    const size_t other_indirect = ComputeIndirectDataSize(set.elems_, other_count);
    if (!reserve_elems(elems_count_ + other_count)) return false;
    if (!reserve_indirect(indirect_data_size_ + other_indirect)) return false;
    // The saved count bounds the loop, since set.elems_count_ would grow with i when set is this
    // set.
    for (size_t i = 0; i < other_count; ++i) {
        if (!push_back(set.elems_[i])) return false;
    }
    return true;
}

bool AuthorizationSet::push_back_enum(keymaster_tag_t tag, uint32_t value) {
    return push_back(keymaster_param_enum(tag, value));
}
bool AuthorizationSet::push_back_int(keymaster_tag_t tag, uint32_t value) {
    return push_back(keymaster_param_int(tag, value));
}
bool AuthorizationSet::push_back_long(keymaster_tag_t tag, uint64_t value) {
    return push_back(keymaster_param_long(tag, value));
}
bool AuthorizationSet::push_back_date(keymaster_tag_t tag, uint64_t value) {
    return push_back(keymaster_param_date(tag, value));
}
bool AuthorizationSet::push_back_bool(keymaster_tag_t tag) {
    return push_back(keymaster_param_bool(tag));
}
bool AuthorizationSet::push_back_blob(keymaster_tag_t tag, const void* data, size_t len) {
    return push_back(keymaster_param_blob(tag, static_cast<const uint8_t*>(data), len));
}

// Wipes the used part of both arrays but keeps them allocated for reuse. state_ is not touched, so
// a failed set stays failed.
void AuthorizationSet::Clear() {
    if (elems_ != nullptr) OPENSSL_cleanse(elems_, elems_count_ * sizeof(*elems_));
    if (indirect_data_ != nullptr) OPENSSL_cleanse(indirect_data_, indirect_data_size_);
    elems_count_ = 0;
    indirect_data_size_ = 0;
}

void AuthorizationSet::FreeData() {
    Clear();
    delete[] elems_;
    delete[] indirect_data_;
    elems_ = nullptr;
    indirect_data_ = nullptr;
    elems_capacity_ = 0;
    indirect_data_capacity_ = 0;
    state_ = Valid;
}

// FreeData resets state_ to Valid, so the failure has to be stored after it.
void AuthorizationSet::set_invalid(AuthSetState state) {
    FreeData();
    state_ = state;
}

size_t AuthorizationSet::SerializedSizeOfElements() const {
    size_t size = 0;
    for (size_t i = 0; i < elems_count_; ++i) size += ElementSerializedSize(elems_[i].tag);
    return size;
}

size_t AuthorizationSet::SerializedSize() const {
    // The 12 is three u32 fields: indirect length, element count and elements size. One KM_UINT
    // and one 5-byte KM_BYTES take 12 + 5 + 8 + 12 = 37 bytes.
    return 12 + indirect_data_size_ + SerializedSizeOfElements();
}

// Returns the position after the written bytes. The indirect block goes first, so a reader already
// knows its size when it checks the blob offsets.
uint8_t* AuthorizationSet::Serialize(uint8_t* buf, const uint8_t* end) const {
    buf = append_size_and_data_to_buf(buf, end, indirect_data_, indirect_data_size_);
    buf = append_uint32_to_buf(buf, end, static_cast<uint32_t>(elems_count_));
    buf = append_uint32_to_buf(buf, end, static_cast<uint32_t>(SerializedSizeOfElements()));
    for (size_t i = 0; i < elems_count_; ++i) {
        const keymaster_key_param_t& elem = elems_[i];
        buf = append_uint32_to_buf(buf, end, elem.tag);
        switch (keymaster_tag_get_type(elem.tag)) {
        case KM_ENUM:
        case KM_ENUM_REP:
        case KM_UINT:
        case KM_UINT_REP:
            buf = append_uint32_to_buf(buf, end, elem.integer);
            break;
        case KM_ULONG:
        case KM_DATE:
        case KM_ULONG_REP:
            buf = append_uint64_to_buf(buf, end, elem.long_integer);
            break;
        case KM_BOOL: {
            const uint8_t byte = elem.boolean ? 1 : 0;
            buf = append_to_buf(buf, end, &byte, 1);
            break;
        }
        case KM_BIGNUM:
        case KM_BYTES: {
            // The pointer is turned into a position within the block: blobs of 4 and 6 bytes
            // appended to an empty set get offsets 0 and 4.
            const size_t offset = elem.blob.data == nullptr
                                      ? 0
                                      : static_cast<size_t>(elem.blob.data - indirect_data_);
            buf = append_uint32_to_buf(buf, end, static_cast<uint32_t>(elem.blob.data_length));
            buf = append_uint32_to_buf(buf, end, static_cast<uint32_t>(offset));
            break;
        }
        default:  // KM_INVALID and the undefined types: the bare tag
            break;
        }
    }
    return buf;
}

namespace {

void MalformedData() {
    LOG_E("Malformed data found in AuthorizationSet deserialization");
}

}  // namespace

// Takes over the array the helper allocated, which FreeData later releases. The old pointer is
// overwritten here, so the set must have been freed before.
bool AuthorizationSet::DeserializeIndirectData(const uint8_t** buf, const uint8_t* end) {
    size_t length = 0;
    uint8_t* data = nullptr;
    if (!copy_size_and_data_from_buf(buf, end, &length, &data)) return false;
    indirect_data_ = data;
    indirect_data_size_ = length;
    indirect_data_capacity_ = length;
    return true;
}

// Needs the indirect block in place, because blobs are checked against its size and pointed into
// it. *buf moves on success and stays put on failure.
bool AuthorizationSet::DeserializeElementsData(const uint8_t** buf, const uint8_t* end) {
    ByteReader in = ByteReader::Between(*buf, end);
    uint32_t count;
    uint32_t elements_size;
    ByteReader elems;
    // Every element takes at least 4 bytes, and all of them must be present,
    // so a small elements size cannot vouch for a huge count.
    if (!in.ReadU32(&count) || !in.ReadU32(&elements_size) || count > elements_size / 4 ||
        !in.ReadView(elements_size, &elems)) {
        MalformedData();
        set_invalid(Malformed);
        return false;
    }

    if (!reserve_elems(count)) return false;  // state is AllocationFailed

    uint64_t blob_total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        keymaster_key_param_t elem{};
        uint32_t tag;
        bool ok = elems.ReadU32(&tag);
        elem.tag = static_cast<keymaster_tag_t>(tag);
        if (ok) {
            switch (keymaster_tag_get_type(tag)) {
            case KM_ENUM:
            case KM_ENUM_REP:
            case KM_UINT:
            case KM_UINT_REP:
                ok = elems.ReadU32(&elem.integer);
                break;
            case KM_ULONG:
            case KM_DATE:
            case KM_ULONG_REP:
                ok = elems.ReadU64(&elem.long_integer);
                break;
            case KM_BOOL: {
                uint8_t byte = 0;
                ok = elems.ReadU8(&byte);
                elem.boolean = byte != 0;
                break;
            }
            case KM_BIGNUM:
            case KM_BYTES: {
                uint32_t length, offset;
                // The sum is made in 64 bits: offset 0xFFFFFFFF with length 2 would wrap to 1 in
                // 32 bits and pass.
                ok = elems.ReadU32(&length) && elems.ReadU32(&offset) &&
                     static_cast<uint64_t>(offset) + length <= indirect_data_size_;
                if (ok) {
                    elem.blob.data = indirect_data_ + offset;
                    elem.blob.data_length = length;
                    blob_total += length;
                    // The lengths must add up to the indirect size exactly;
                    // stop as soon as they pass it.
                    ok = blob_total <= indirect_data_size_;
                }
                break;
            }
            default:  // KM_INVALID and the undefined types are refused
                // The width of an undefined type is unknown, so the elements after it could not be
                // located.
                ok = false;
                break;
            }
        }
        if (!ok) {
            MalformedData();
            set_invalid(Malformed);
            return false;
        }
        elems_[i] = elem;
    }
    elems_count_ = count;

    // The loop has refused a total above the indirect size, and this refuses one below it: two
    // 4-byte blobs over a 10-byte block fail.
    if (blob_total != indirect_data_size_) {
        MalformedData();
        set_invalid(Malformed);
        return false;
    }
    // Bytes of the elements area that no element used are left for the
    // next field to read.
    *buf = elems.current();
    return true;
}

// Replaces the contents with the set read from *buf. FreeData comes first so that the old arrays
// are released before their pointers are overwritten, and so that a set that had failed is Valid
// again, which reserve_elems demands.
bool AuthorizationSet::Deserialize(const uint8_t** buf, const uint8_t* end) {
    FreeData();
    if (!DeserializeIndirectData(buf, end)) {
        MalformedData();
        set_invalid(Malformed);
        return false;
    }
    return DeserializeElementsData(buf, end);
}

}  // namespace keymaster
