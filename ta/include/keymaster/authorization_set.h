// AuthorizationSet: the ordered list of tagged values that describes a key or
// parameterizes a command.
//
// Invariants:
//  - elems_count_ <= elems_capacity_; indirect_data_size_ <=
//    indirect_data_capacity_.
//  - The data pointer of every blob element (KM_BIGNUM, KM_BYTES) points into
//    indirect_data_, so a set never refers to memory it does not own.
//  - A set whose state is not Valid is empty; while not Valid, push_back,
//    reserve and find fail.
//
// Wire form: blob of the used indirect bytes; u32 element count; u32 total
// size of the element encodings; then each element as u32 tag and its value
// (u32 for enum/uint types, u64 for ulong/date types, one byte for bool, u32
// length + u32 offset into the indirect data for blob types, nothing for
// KM_INVALID and the undefined types 11-15).
#ifndef KEYMASTER_AUTHORIZATION_SET_H_
#define KEYMASTER_AUTHORIZATION_SET_H_

#include <stddef.h>
#include <stdint.h>

#include <keymaster/keymaster_defs.h>
#include <keymaster/serializable.h>

namespace keymaster {

class AuthorizationSet : public Serializable {
  public:
    enum AuthSetState { Valid = 0, AllocationFailed = 1, Malformed = 2 };

    AuthorizationSet() = default;
    AuthorizationSet(const keymaster_key_param_t* elems, size_t count) {
        Reinitialize(elems, count);
    }
    AuthorizationSet(const AuthorizationSet& other);
    AuthorizationSet(AuthorizationSet&& other) noexcept;
    AuthorizationSet& operator=(const AuthorizationSet&) = delete;
    AuthorizationSet& operator=(AuthorizationSet&&) = delete;
    ~AuthorizationSet() override;

    // Replaces the content with copies of the elements and their blob bytes.
    bool Reinitialize(const keymaster_key_param_t* elems, size_t count);
    bool Reinitialize(const AuthorizationSet& other) {
        return Reinitialize(other.elems_, other.elems_count_);
    }

    AuthSetState state() const { return state_; }
    size_t size() const { return elems_count_; }
    bool empty() const { return elems_count_ == 0; }

    // Index of the first element after `begin` with this tag (begin -1: from
    // the start); -1 when absent or when the set is not Valid.
    int find(keymaster_tag_t tag, int begin = -1) const;
    bool contains(keymaster_tag_t tag) const { return find(tag) != -1; }
    // Some element has this tag and this 32-bit value (enum tags).
    bool Contains(keymaster_tag_t tag, uint32_t value) const;
    size_t GetTagCount(keymaster_tag_t tag) const;

    // Element at index; an all-zero element (KM_TAG_INVALID) when out of range
    // or not Valid.
    keymaster_key_param_t operator[](int index) const;
    const keymaster_key_param_t* begin() const { return elems_; }
    const keymaster_key_param_t* end() const { return elems_ + elems_count_; }

    // Typed lookups; each false when the tag is absent.
    bool GetTagValueEnum(keymaster_tag_t tag, uint32_t* value) const;   // first occurrence
    bool GetTagValueEnumRep(keymaster_tag_t tag, size_t instance, uint32_t* value) const;
    bool GetTagValueInt(keymaster_tag_t tag, uint32_t* value) const;    // first occurrence
    bool GetTagValueLong(keymaster_tag_t tag, uint64_t* value) const;   // ulong
    bool GetTagValueLongRep(keymaster_tag_t tag, size_t instance, uint64_t* value) const;
    bool GetTagValueDate(keymaster_tag_t tag, uint64_t* value) const;
    bool GetTagValueBlob(keymaster_tag_t tag, keymaster_blob_t* value) const;
    // True when an element with this tag has value true. A present element
    // with value false reads as false, as if absent.
    bool GetTagValueBool(keymaster_tag_t tag) const;

    bool push_back(const keymaster_key_param_t& elem);
    bool push_back(const AuthorizationSet& set);
    // Convenience builders; each is push_back of one element of the tag's type.
    bool push_back_enum(keymaster_tag_t tag, uint32_t value);
    bool push_back_int(keymaster_tag_t tag, uint32_t value);
    bool push_back_long(keymaster_tag_t tag, uint64_t value);
    bool push_back_date(keymaster_tag_t tag, uint64_t value);
    bool push_back_bool(keymaster_tag_t tag);
    bool push_back_blob(keymaster_tag_t tag, const void* data, size_t len);

    // Zeroes the used elements and indirect bytes; count and size become 0,
    // allocations and state stay.
    void Clear();
    // Clear, release storage, state Valid.
    void FreeData();
    // FreeData, then enter the given state.
    void set_invalid(AuthSetState state);

    size_t SerializedSize() const override;
    uint8_t* Serialize(uint8_t* buf, const uint8_t* end) const override;
    bool Deserialize(const uint8_t** buf, const uint8_t* end) override;

  private:
    bool reserve_elems(size_t count);
    bool reserve_indirect(size_t length);
    void CopyIndirectData();
    size_t SerializedSizeOfElements() const;
    bool DeserializeIndirectData(const uint8_t** buf, const uint8_t* end);
    bool DeserializeElementsData(const uint8_t** buf, const uint8_t* end);

    keymaster_key_param_t* elems_ = nullptr;
    size_t elems_count_ = 0;
    size_t elems_capacity_ = 0;
    uint8_t* indirect_data_ = nullptr;
    size_t indirect_data_size_ = 0;
    size_t indirect_data_capacity_ = 0;
    AuthSetState state_ = Valid;
};

// Builders for one element.
inline keymaster_key_param_t keymaster_param_enum(keymaster_tag_t tag, uint32_t value) {
    keymaster_key_param_t p{};
    p.tag = tag;
    p.enumerated = value;
    return p;
}
inline keymaster_key_param_t keymaster_param_int(keymaster_tag_t tag, uint32_t value) {
    keymaster_key_param_t p{};
    p.tag = tag;
    p.integer = value;
    return p;
}
inline keymaster_key_param_t keymaster_param_long(keymaster_tag_t tag, uint64_t value) {
    keymaster_key_param_t p{};
    p.tag = tag;
    p.long_integer = value;
    return p;
}
inline keymaster_key_param_t keymaster_param_date(keymaster_tag_t tag, uint64_t value) {
    keymaster_key_param_t p{};
    p.tag = tag;
    p.date_time = value;
    return p;
}
inline keymaster_key_param_t keymaster_param_bool(keymaster_tag_t tag) {
    keymaster_key_param_t p{};
    p.tag = tag;
    p.boolean = true;
    return p;
}
inline keymaster_key_param_t keymaster_param_blob(keymaster_tag_t tag, const uint8_t* data,
                                                  size_t len) {
    keymaster_key_param_t p{};
    p.tag = tag;
    p.blob.data = data;
    p.blob.data_length = len;
    return p;
}

}  // namespace keymaster

#endif  // KEYMASTER_AUTHORIZATION_SET_H_
