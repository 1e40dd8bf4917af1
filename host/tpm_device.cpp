// The TPM back end's work on the TPM itself, through tpm2-tss's ESAPI.
//
// The device secret is a sealed data object (a keyed-hash object with no
// scheme, fixedTPM and fixedParent) under the owner hierarchy's ECC P-256
// storage key, which the TPM derives again from its owner seed each time
// (the usual storage-key template), so nothing is kept in the TPM but the
// NV counter. The sealed object's parts are useless to any other TPM, and
// to this one once its owner hierarchy is cleared. Creating and unsealing
// run in sessions salted with that storage key and with parameter
// encryption, so the secret never crosses the bus in the clear.
//
// A device bound to PCRs has a sealed object that only a policy opens:
// PolicyOR of a PCR branch (PolicyPCR on the selected PCRs' values at
// sealing time) and a recovery branch (PolicyAuthValue, the object's
// authorization value derived from a recovery passphrase). Key use takes
// the PCR branch; re-sealing after a boot-chain change takes the recovery
// branch. That object is not noDA: the TPM's dictionary-attack protection
// bounds guesses at the recovery passphrase.
//
// The counter is an NV index of type counter (TPM_NT_COUNTER) in the owner
// range from kFirstIndex, readable and advanced only under an authorization
// value derived from the device secret (an unsalted HMAC session: the value
// itself is never sent). A TPM counter never goes back, not even when its
// index is removed and defined again, so restoring files cannot reopen a
// revoked blob. Both objects are marked noDA: a wrong value never locks out
// the TPM for other users.
//
// Every operation opens the TPM and closes it again: with the kernel's
// resource manager or a simulator socket the TPM is shared with other
// processes and state directories, and an instance uses it once to unseal
// and once per counter access.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <tss2/tss2_rc.h>
#include <tss2/tss2_tctildr.h>

#include "device_store.h"

namespace gfhost {
namespace internal {
namespace {

constexpr uint32_t kFirstIndex = 0x01385A00;  // owner range; "8Z" for orvik
constexpr uint32_t kIndexCount = 256;
constexpr int32_t kTimeoutMs = 30000;

std::string RcText(TSS2_RC rc) {
    const char* text = Tss2_RC_Decode(rc);
    char code[16];
    snprintf(code, sizeof(code), "0x%x", rc);
    return std::string(text != nullptr ? text : "TPM error") + " (" + code + ")";
}

// tpm2-tss writes its errors to standard error unless told otherwise; code
// that runs inside other programs keeps off their streams. TSS2_LOG set by
// the user wins, except in a set-user-id or set-group-id process, whose
// caller must not make the library log (TSS2_LOGFILE: to a file it names).
void QuietLibrary() {
    static std::once_flag once;
    std::call_once(once, [] {
        const bool secure = getauxval(AT_SECURE) != 0;
        if (secure) unsetenv("TSS2_LOGFILE");
        setenv("TSS2_LOG", "all+NONE", secure ? 1 : 0);
    });
}

template <typename T>
struct EsysFree {
    void operator()(T* p) const { Esys_Free(p); }
};
template <typename T>
using EsysPtr = std::unique_ptr<T, EsysFree<T>>;

// The creation record, hash and ticket that Create and CreatePrimary return
// and nothing here uses; freed with the object.
struct CreationOutputs {
    TPM2B_CREATION_DATA* data = nullptr;
    TPM2B_DIGEST* hash = nullptr;
    TPMT_TK_CREATION* ticket = nullptr;
    ~CreationOutputs() {
        Esys_Free(data);
        Esys_Free(hash);
        Esys_Free(ticket);
    }
};

// One open TPM. Transient objects and sessions made through it are flushed
// when it closes.
class Tpm {
  public:
    Tpm() = default;
    Tpm(const Tpm&) = delete;
    Tpm& operator=(const Tpm&) = delete;
    ~Tpm() {
        if (ctx_ != nullptr) {
            for (ESYS_TR handle : flush_) Esys_FlushContext(ctx_, handle);
            Esys_Finalize(&ctx_);
        }
        if (tcti_ != nullptr) Tss2_TctiLdr_Finalize(&tcti_);
    }

    bool Open(const std::string& tcti, std::string* error) {
        if (!TctiAcceptable(tcti, error)) return false;
        QuietLibrary();
        tcti_text_ = tcti;
        TSS2_RC rc = Tss2_TctiLdr_Initialize(tcti.c_str(), &tcti_);
        if (rc == TSS2_RC_SUCCESS) rc = Esys_Initialize(&ctx_, tcti_, nullptr);
        if (rc == TSS2_RC_SUCCESS) rc = Esys_SetTimeout(ctx_, kTimeoutMs);
        if (rc != TSS2_RC_SUCCESS) {
            *error = "cannot reach the TPM through " + tcti + " (" + RcText(rc) +
                     "): check that it is there and that you may use it (/dev/tpmrm0 needs "
                     "the tss group), or name another with --tcti";
            return false;
        }
        return true;
    }

    ESYS_CONTEXT* ctx() const { return ctx_; }
    const std::string& tcti() const { return tcti_text_; }
    void FlushAtClose(ESYS_TR handle) { flush_.push_back(handle); }
    // "<what> failed on the TPM through <tcti>: <rc>"
    bool Failed(const std::string& what, TSS2_RC rc, std::string* error) const {
        *error = what + " failed on the TPM through " + tcti_text_ + ": " + RcText(rc);
        return false;
    }

    // The owner hierarchy's storage key.
    bool Primary(ESYS_TR* primary, std::string* error) {
        TPM2B_SENSITIVE_CREATE sensitive = {};
        TPM2B_PUBLIC tmpl = {};
        TPMT_PUBLIC& p = tmpl.publicArea;
        p.type = TPM2_ALG_ECC;
        p.nameAlg = TPM2_ALG_SHA256;
        p.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                             TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH |
                             TPMA_OBJECT_NODA | TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT;
        p.parameters.eccDetail.symmetric.algorithm = TPM2_ALG_AES;
        p.parameters.eccDetail.symmetric.keyBits.aes = 128;
        p.parameters.eccDetail.symmetric.mode.aes = TPM2_ALG_CFB;
        p.parameters.eccDetail.scheme.scheme = TPM2_ALG_NULL;
        p.parameters.eccDetail.curveID = TPM2_ECC_NIST_P256;
        p.parameters.eccDetail.kdf.scheme = TPM2_ALG_NULL;
        TPM2B_DATA outside = {};
        TPML_PCR_SELECTION pcrs = {};
        TPM2B_PUBLIC* out_public = nullptr;
        CreationOutputs unused;
        const TSS2_RC rc = Esys_CreatePrimary(ctx_, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD,
                                              ESYS_TR_NONE, ESYS_TR_NONE, &sensitive, &tmpl,
                                              &outside, &pcrs, primary, &out_public, &unused.data,
                                              &unused.hash, &unused.ticket);
        Esys_Free(out_public);
        if (rc != TSS2_RC_SUCCESS) {
            return Failed("making the storage key (is the owner hierarchy password-protected?)",
                          rc, error);
        }
        FlushAtClose(*primary);
        return true;
    }

    // A session of `type` (HMAC, policy or trial), salted by `salt_key`
    // (or not: ESYS_TR_NONE). A salted HMAC session encrypts parameters
    // both ways. A policy session does not: the TPM would key a response's
    // encryption with the authorized object's value too, which the PCR
    // branch does not know; it goes with an HMAC session for that.
    bool Session(ESYS_TR salt_key, ESYS_TR* session, std::string* error,
                 TPM2_SE type = TPM2_SE_HMAC) {
        TPMT_SYM_DEF symmetric = {};
        symmetric.algorithm = TPM2_ALG_NULL;
        if (salt_key != ESYS_TR_NONE) {
            symmetric.algorithm = TPM2_ALG_AES;
            symmetric.keyBits.aes = 128;
            symmetric.mode.aes = TPM2_ALG_CFB;
        }
        TSS2_RC rc = Esys_StartAuthSession(ctx_, salt_key, ESYS_TR_NONE, ESYS_TR_NONE,
                                           ESYS_TR_NONE, ESYS_TR_NONE, nullptr, type,
                                           &symmetric, TPM2_ALG_SHA256, session);
        if (rc != TSS2_RC_SUCCESS) return Failed("starting a session", rc, error);
        FlushAtClose(*session);
        TPMA_SESSION attributes = TPMA_SESSION_CONTINUESESSION;
        if (salt_key != ESYS_TR_NONE && type == TPM2_SE_HMAC) {
            attributes |= TPMA_SESSION_DECRYPT | TPMA_SESSION_ENCRYPT;
        }
        rc = Esys_TRSess_SetAttributes(ctx_, *session, attributes, 0xff);
        if (rc != TSS2_RC_SUCCESS) return Failed("setting up a session", rc, error);
        return true;
    }

    // The NV index `index` as the TPM describes it now.
    bool NvIndex(uint32_t index, ESYS_TR* nv, std::string* error) {
        const TSS2_RC rc =
            Esys_TR_FromTPMPublic(ctx_, index, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, nv);
        if (rc != TSS2_RC_SUCCESS) {
            *error = "the TPM through " + tcti_text_ + " has no NV index " + NvIndexText(index) +
                     ", this device's counter (" + RcText(rc) +
                     "): the state directory was made on another TPM (a copy from another "
                     "machine), or the counter was removed from this one; its keys cannot be "
                     "used here";
            return false;
        }
        return true;
    }

    bool Name(ESYS_TR handle, std::vector<uint8_t>* name, std::string* error) {
        TPM2B_NAME* out = nullptr;
        const TSS2_RC rc = Esys_TR_GetName(ctx_, handle, &out);
        EsysPtr<TPM2B_NAME> owned(out);
        if (rc != TSS2_RC_SUCCESS) return Failed("reading a name", rc, error);
        name->assign(out->name, out->name + out->size);
        return true;
    }

    // Reads the 8-byte counter at nv.
    bool ReadCounter(ESYS_TR nv, ESYS_TR session, uint64_t* value, std::string* error) {
        TPM2B_MAX_NV_BUFFER* data = nullptr;
        const TSS2_RC rc =
            Esys_NV_Read(ctx_, nv, nv, session, ESYS_TR_NONE, ESYS_TR_NONE, 8, 0, &data);
        EsysPtr<TPM2B_MAX_NV_BUFFER> owned(data);
        if (rc != TSS2_RC_SUCCESS) return Failed("reading the NV counter", rc, error);
        if (data->size != 8) {
            *error = "the TPM through " + tcti_text_ + " returned a counter of " +
                     std::to_string(data->size) + " bytes";
            return false;
        }
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | data->buffer[i];
        *value = v;
        return true;
    }

  private:
    TSS2_TCTI_CONTEXT* tcti_ = nullptr;
    ESYS_CONTEXT* ctx_ = nullptr;
    std::string tcti_text_;
    std::vector<ESYS_TR> flush_;
};

TPM2B_AUTH CounterAuth(const uint8_t secret[kDeviceSecretSize]) {
    TPM2B_AUTH auth = {};
    auth.size = 32;
    TpmCounterAuth(secret, auth.buffer);
    return auth;
}

// A free index in our part of the owner range.
bool FreeIndex(Tpm& tpm, uint32_t skip_below, uint32_t* index, std::string* error) {
    TPMI_YES_NO more = 0;
    TPMS_CAPABILITY_DATA* data = nullptr;
    const TSS2_RC rc = Esys_GetCapability(tpm.ctx(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                          TPM2_CAP_HANDLES, kFirstIndex, kIndexCount, &more, &data);
    EsysPtr<TPMS_CAPABILITY_DATA> owned(data);
    if (rc != TSS2_RC_SUCCESS) return tpm.Failed("listing NV indices", rc, error);
    for (uint32_t candidate = std::max(kFirstIndex, skip_below);
         candidate < kFirstIndex + kIndexCount; ++candidate) {
        bool used = false;
        for (uint32_t i = 0; i < data->data.handles.count; ++i) {
            used = used || data->data.handles.handle[i] == candidate;
        }
        if (!used) {
            *index = candidate;
            return true;
        }
    }
    *error = "the TPM has no free NV index left in " + NvIndexText(kFirstIndex) + " to " +
             NvIndexText(kFirstIndex + kIndexCount - 1) +
             ": remove the counters of devices that are gone (tpm2_nvundefine)";
    return false;
}

// Defines the counter under `auth` at a free index; *nv is its handle.
bool DefineCounter(Tpm& tpm, ESYS_TR session, const TPM2B_AUTH& auth, uint32_t* index,
                   ESYS_TR* nv, std::string* error) {
    uint32_t from = kFirstIndex;
    for (;;) {
        if (!FreeIndex(tpm, from, index, error)) return false;
        TPM2B_NV_PUBLIC info = {};
        info.nvPublic.nvIndex = *index;
        info.nvPublic.nameAlg = TPM2_ALG_SHA256;
        info.nvPublic.attributes = (TPM2_NT_COUNTER << TPMA_NV_TPM2_NT_SHIFT) |
                                   TPMA_NV_AUTHWRITE | TPMA_NV_AUTHREAD | TPMA_NV_NO_DA;
        info.nvPublic.dataSize = 8;
        const TSS2_RC rc = Esys_NV_DefineSpace(tpm.ctx(), ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD,
                                               session, ESYS_TR_NONE, &auth, &info, nv);
        if (rc == TSS2_RC_SUCCESS) return true;
        // Another process took the same index in between: try the next.
        if ((rc & ~TPM2_RC_N_MASK) != TPM2_RC_NV_DEFINED) {
            return tpm.Failed("defining the NV counter", rc, error);
        }
        from = *index + 1;
    }
}

bool Marshal(const TPM2B_PUBLIC& pub, const TPM2B_PRIVATE& priv, TpmRecord* record) {
    uint8_t buf[sizeof(TPM2B_PUBLIC) + sizeof(TPM2B_PRIVATE)];
    size_t offset = 0;
    if (Tss2_MU_TPM2B_PUBLIC_Marshal(&pub, buf, sizeof(buf), &offset) != TSS2_RC_SUCCESS) {
        return false;
    }
    record->sealed_public.assign(buf, buf + offset);
    offset = 0;
    if (Tss2_MU_TPM2B_PRIVATE_Marshal(&priv, buf, sizeof(buf), &offset) != TSS2_RC_SUCCESS) {
        return false;
    }
    record->sealed_private.assign(buf, buf + offset);
    return true;
}

// The error number of a TPM response code, without the handle, session or
// parameter it names.
TSS2_RC BaseRc(TSS2_RC rc) {
    return (rc & TPM2_RC_FMT1) != 0 ? rc & (TSS2_RC_LAYER_MASK | TPM2_RC_FMT1 | 0x3F) : rc;
}

TPML_PCR_SELECTION Selection(const PcrSelection& pcrs) {
    TPML_PCR_SELECTION out = {};
    out.count = 1;
    out.pcrSelections[0].hash = pcrs.bank;
    out.pcrSelections[0].sizeofSelect = 3;
    for (int i = 0; i < 3; ++i) {
        out.pcrSelections[0].pcrSelect[i] = static_cast<uint8_t>(pcrs.mask >> (8 * i));
    }
    return out;
}

// Whether the TPM keeps every PCR of `pcrs` (a bank it has not allocated
// would make PolicyPCR bind to nothing).
bool PcrsAllocated(Tpm& tpm, const PcrSelection& pcrs, std::string* error) {
    TPMI_YES_NO more = 0;
    TPMS_CAPABILITY_DATA* data = nullptr;
    const TSS2_RC rc = Esys_GetCapability(tpm.ctx(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                                          TPM2_CAP_PCRS, 0, 1, &more, &data);
    EsysPtr<TPMS_CAPABILITY_DATA> owned(data);
    if (rc != TSS2_RC_SUCCESS) return tpm.Failed("listing the PCR banks", rc, error);
    uint32_t kept = 0;
    const TPML_PCR_SELECTION& banks = data->data.assignedPCR;
    for (uint32_t i = 0; i < banks.count && i < TPM2_NUM_PCR_BANKS; ++i) {
        if (banks.pcrSelections[i].hash != pcrs.bank) continue;
        for (uint8_t j = 0; j < banks.pcrSelections[i].sizeofSelect && j < 3; ++j) {
            kept |= static_cast<uint32_t>(banks.pcrSelections[i].pcrSelect[j]) << (8 * j);
        }
    }
    if ((pcrs.mask & ~kept) == 0) return true;
    *error = "the TPM through " + tpm.tcti() + " does not keep the PCRs " + PcrSelectionText(pcrs) +
             " (that bank is not allocated, or has fewer PCRs): choose others with --pcrs "
             "(tpm2_pcrread lists them)";
    return false;
}

// The recovery branch's digest: PolicyAuthValue from an empty policy,
// SHA-256(32 zero bytes || TPM_CC_PolicyAuthValue).
void RecoveryBranch(TPM2B_DIGEST* out) {
    uint8_t message[32 + 4] = {};
    const uint32_t cc = TPM2_CC_PolicyAuthValue;
    for (int i = 0; i < 4; ++i) message[32 + i] = static_cast<uint8_t>(cc >> (24 - 8 * i));
    out->size = 32;
    unsigned int size = 0;
    EVP_Digest(message, sizeof(message), out->buffer, &size, EVP_sha256(), nullptr);
}

TPML_DIGEST Branches(const uint8_t pcr_policy[32]) {
    TPML_DIGEST list = {};
    list.count = 2;
    list.digests[0].size = 32;
    memcpy(list.digests[0].buffer, pcr_policy, 32);
    RecoveryBranch(&list.digests[1]);
    return list;
}

bool PolicyDigest(Tpm& tpm, ESYS_TR session, TPM2B_DIGEST* out, std::string* error) {
    TPM2B_DIGEST* digest = nullptr;
    const TSS2_RC rc = Esys_PolicyGetDigest(tpm.ctx(), session, ESYS_TR_NONE, ESYS_TR_NONE,
                                            ESYS_TR_NONE, &digest);
    EsysPtr<TPM2B_DIGEST> owned(digest);
    if (rc != TSS2_RC_SUCCESS) return tpm.Failed("computing the sealing policy", rc, error);
    *out = *digest;
    return true;
}

// A bound object's policy, PolicyOR of the PCR branch on the PCRs' values
// of now and the recovery branch; the PCR branch goes to record->pcr_policy.
bool BoundPolicy(Tpm& tpm, const PcrSelection& pcrs, TpmRecord* record, TPM2B_DIGEST* policy,
                 std::string* error) {
    ESYS_TR trial = ESYS_TR_NONE;
    if (!tpm.Session(ESYS_TR_NONE, &trial, error, TPM2_SE_TRIAL)) return false;
    const TPM2B_DIGEST now = {};  // empty: the PCRs' current values
    const TPML_PCR_SELECTION selection = Selection(pcrs);
    TSS2_RC rc = Esys_PolicyPCR(tpm.ctx(), trial, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &now,
                                &selection);
    if (rc != TSS2_RC_SUCCESS) return tpm.Failed("reading the PCRs into a policy", rc, error);
    TPM2B_DIGEST branch = {};
    if (!PolicyDigest(tpm, trial, &branch, error)) return false;
    if (branch.size != sizeof(record->pcr_policy)) {
        *error = "the TPM returned a policy digest of " + std::to_string(branch.size) + " bytes";
        return false;
    }
    memcpy(record->pcr_policy, branch.buffer, sizeof(record->pcr_policy));
    const TPML_DIGEST branches = Branches(record->pcr_policy);
    rc = Esys_PolicyOR(tpm.ctx(), trial, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &branches);
    if (rc != TSS2_RC_SUCCESS) return tpm.Failed("joining the policy's branches", rc, error);
    return PolicyDigest(tpm, trial, policy, error);
}

// Seals the secret as `sealing` says; fills the record's sealed parts and
// PCR fields.
bool Seal(Tpm& tpm, ESYS_TR primary, ESYS_TR session, const uint8_t secret[kDeviceSecretSize],
          const TpmSealing& sealing, TpmRecord* record, std::string* error) {
    const bool bound = !sealing.pcrs.empty();
    TPM2B_PUBLIC tmpl = {};
    tmpl.publicArea.type = TPM2_ALG_KEYEDHASH;
    tmpl.publicArea.nameAlg = TPM2_ALG_SHA256;
    tmpl.publicArea.objectAttributes = TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT;
    if (!bound) tmpl.publicArea.objectAttributes |= TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_NODA;
    tmpl.publicArea.parameters.keyedHashDetail.scheme.scheme = TPM2_ALG_NULL;
    record->pcrs = sealing.pcrs;
    memset(record->pcr_policy, 0, sizeof(record->pcr_policy));
    if (bound && sealing.recovery.empty()) {
        *error = "a device bound to PCRs needs a recovery passphrase";
        return false;
    }
    if (bound && (!PcrsAllocated(tpm, sealing.pcrs, error) ||
                  !BoundPolicy(tpm, sealing.pcrs, record, &tmpl.publicArea.authPolicy, error))) {
        return false;
    }
    TPM2B_SENSITIVE_CREATE sensitive = {};
    sensitive.sensitive.data.size = kDeviceSecretSize;
    memcpy(sensitive.sensitive.data.buffer, secret, kDeviceSecretSize);
    if (bound) {
        sensitive.sensitive.userAuth.size = 32;
        TpmRecoveryAuth(sealing.recovery, sensitive.sensitive.userAuth.buffer);
    }
    TPM2B_DATA outside = {};
    TPML_PCR_SELECTION pcrs = {};
    TPM2B_PRIVATE* out_private = nullptr;
    TPM2B_PUBLIC* out_public = nullptr;
    CreationOutputs unused;
    const TSS2_RC rc = Esys_Create(tpm.ctx(), primary, session, ESYS_TR_NONE, ESYS_TR_NONE,
                                   &sensitive, &tmpl, &outside, &pcrs, &out_private, &out_public,
                                   &unused.data, &unused.hash, &unused.ticket);
    OPENSSL_cleanse(&sensitive, sizeof(sensitive));
    EsysPtr<TPM2B_PRIVATE> own_private(out_private);
    EsysPtr<TPM2B_PUBLIC> own_public(out_public);
    if (rc != TSS2_RC_SUCCESS) return tpm.Failed("sealing the device secret", rc, error);
    if (!Marshal(*out_public, *out_private, record)) {
        *error = "cannot encode the sealed device secret";
        return false;
    }
    return true;
}

// Satisfies a bound object's policy in `policy`: its PCR branch, or with
// `recovery` its recovery branch (the object's authorization value set).
bool SatisfyPolicy(Tpm& tpm, const TpmRecord& record, ESYS_TR object, ESYS_TR policy,
                   const std::string* recovery, const std::string& tcti, std::string* error,
                   bool* pcrs_changed) {
    TSS2_RC rc = TSS2_RC_SUCCESS;
    if (recovery != nullptr) {
        TPM2B_AUTH auth = {};
        auth.size = 32;
        TpmRecoveryAuth(*recovery, auth.buffer);
        rc = Esys_TR_SetAuth(tpm.ctx(), object, &auth);
        OPENSSL_cleanse(&auth, sizeof(auth));
        if (rc == TSS2_RC_SUCCESS) {
            rc = Esys_PolicyAuthValue(tpm.ctx(), policy, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE);
        }
    } else {
        const TPM2B_DIGEST now = {};
        const TPML_PCR_SELECTION selection = Selection(record.pcrs);
        rc = Esys_PolicyPCR(tpm.ctx(), policy, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &now,
                            &selection);
    }
    if (rc != TSS2_RC_SUCCESS) return tpm.Failed("starting the sealing policy", rc, error);
    const TPML_DIGEST branches = Branches(record.pcr_policy);
    rc = Esys_PolicyOR(tpm.ctx(), policy, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &branches);
    if (rc == TSS2_RC_SUCCESS) return true;
    // The session's digest is neither branch: PCRs that hold other values
    // (the recovery branch's digest is fixed, so only the PCR branch can
    // miss).
    if (recovery == nullptr && BaseRc(rc) == TPM2_RC_VALUE) {
        if (pcrs_changed != nullptr) *pcrs_changed = true;
        *error = "the TPM through " + tcti + " will not unseal the device secret: it is bound "
                 "to the PCRs " + PcrSelectionText(record.pcrs) + ", which no longer hold the "
                 "values it was sealed to (the boot chain changed: firmware, boot loader, "
                 "kernel or their settings); the keys made on this device stay locked";
        return false;
    }
    return tpm.Failed("satisfying the sealing policy", rc, error);
}

}  // namespace

bool TpmCreate(const std::string& tcti, const uint8_t secret[kDeviceSecretSize],
               uint32_t counter_value, const TpmSealing& sealing, TpmRecord* record,
               std::string* error) {
    Tpm tpm;
    ESYS_TR primary = ESYS_TR_NONE, session = ESYS_TR_NONE, nv = ESYS_TR_NONE;
    if (!tpm.Open(tcti, error) || !tpm.Primary(&primary, error) ||
        !tpm.Session(primary, &session, error)) {
        return false;
    }
    TPM2B_AUTH auth = CounterAuth(secret);
    uint32_t index = 0;
    const bool defined = DefineCounter(tpm, session, auth, &index, &nv, error);
    bool ok = defined;
    // A new counter holds no value until its first increment, which sets it
    // to the largest value any counter of this TPM ever had.
    uint64_t start = 0;
    if (ok) {
        ok = Esys_TR_SetAuth(tpm.ctx(), nv, &auth) == TSS2_RC_SUCCESS;
        const TSS2_RC rc = ok ? Esys_NV_Increment(tpm.ctx(), nv, nv, session, ESYS_TR_NONE,
                                                  ESYS_TR_NONE)
                              : TSS2_ESYS_RC_GENERAL_FAILURE;
        ok = rc == TSS2_RC_SUCCESS || tpm.Failed("starting the NV counter", rc, error);
    }
    ok = ok && tpm.ReadCounter(nv, session, &start, error);
    // The name as the TPM now gives it, written bit set.
    ESYS_TR fresh = ESYS_TR_NONE;
    ok = ok && tpm.NvIndex(index, &fresh, error) && tpm.Name(fresh, &record->nv_name, error);
    if (ok) {
        record->tcti = tcti;
        record->nv_index = index;
        record->base = start - counter_value;  // mod 2^64: reads counter_value now
        ok = Seal(tpm, primary, session, secret, sealing, record, error);
    }
    if (!ok && defined) {
        Esys_NV_UndefineSpace(tpm.ctx(), ESYS_TR_RH_OWNER, nv, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                              ESYS_TR_NONE);
    }
    OPENSSL_cleanse(&auth, sizeof(auth));
    return ok;
}

bool TpmReseal(const std::string& tcti, const uint8_t secret[kDeviceSecretSize],
               const TpmSealing& sealing, TpmRecord* record, std::string* error) {
    Tpm tpm;
    ESYS_TR primary = ESYS_TR_NONE, session = ESYS_TR_NONE;
    return tpm.Open(tcti, error) && tpm.Primary(&primary, error) &&
           tpm.Session(primary, &session, error) &&
           Seal(tpm, primary, session, secret, sealing, record, error);
}

bool TpmUnseal(const std::string& tcti, const TpmRecord& record, const std::string* recovery,
               uint8_t secret[kDeviceSecretSize], std::string* error, bool* pcrs_changed) {
    if (pcrs_changed != nullptr) *pcrs_changed = false;
    TPM2B_PUBLIC pub = {};
    TPM2B_PRIVATE priv = {};
    size_t offset = 0;
    if (Tss2_MU_TPM2B_PUBLIC_Unmarshal(record.sealed_public.data(), record.sealed_public.size(),
                                       &offset, &pub) != TSS2_RC_SUCCESS ||
        offset != record.sealed_public.size() ||
        (offset = 0, Tss2_MU_TPM2B_PRIVATE_Unmarshal(record.sealed_private.data(),
                                                     record.sealed_private.size(), &offset,
                                                     &priv)) != TSS2_RC_SUCCESS ||
        offset != record.sealed_private.size()) {
        *error = "the sealed object is malformed";
        return false;
    }
    Tpm tpm;
    ESYS_TR primary = ESYS_TR_NONE, session = ESYS_TR_NONE, object = ESYS_TR_NONE;
    if (!tpm.Open(tcti, error) || !tpm.Primary(&primary, error) ||
        !tpm.Session(primary, &session, error)) {
        return false;
    }
    TSS2_RC rc = Esys_Load(tpm.ctx(), primary, session, ESYS_TR_NONE, ESYS_TR_NONE, &priv, &pub,
                           &object);
    if (rc != TSS2_RC_SUCCESS) {
        *error = "the TPM through " + tcti + " does not accept the sealed device secret (" +
                 RcText(rc) +
                 "): it was sealed by another TPM (the state directory was copied from another "
                 "machine), or this TPM's owner hierarchy was cleared since; the keys made on "
                 "this device cannot be opened here";
        return false;
    }
    tpm.FlushAtClose(object);
    // An unbound object: the salted session authorizes and encrypts. A
    // bound one: a policy session (salted, so that the recovery branch's
    // HMAC gives nothing to guess from) authorizes, the other encrypts.
    ESYS_TR authorization = session, encryption = ESYS_TR_NONE;
    if (!record.pcrs.empty()) {
        encryption = session;
        if (!tpm.Session(primary, &authorization, error, TPM2_SE_POLICY) ||
            !SatisfyPolicy(tpm, record, object, authorization, recovery, tcti, error,
                           pcrs_changed)) {
            return false;
        }
    }
    TPM2B_SENSITIVE_DATA* data = nullptr;
    rc = Esys_Unseal(tpm.ctx(), object, authorization, encryption, ESYS_TR_NONE, &data);
    if (rc != TSS2_RC_SUCCESS) {
        if (BaseRc(rc) == TPM2_RC_AUTH_FAIL || BaseRc(rc) == TPM2_RC_BAD_AUTH) {
            *error = "the recovery passphrase is not this device's (the TPM counts the wrong "
                     "guess against its dictionary-attack lockout)";
            return false;
        }
        if (rc == TPM2_RC_LOCKOUT) {
            *error = "the TPM through " + tcti + " is in dictionary-attack lockout after "
                     "wrong passphrases: wait for it to recover, or reset it with the lockout "
                     "authorization (tpm2_dictionarylockout --clear-lockout)";
            return false;
        }
        return tpm.Failed("unsealing the device secret", rc, error);
    }
    const bool right_size = data->size == kDeviceSecretSize;
    if (right_size) memcpy(secret, data->buffer, kDeviceSecretSize);
    OPENSSL_cleanse(data, sizeof(*data));
    Esys_Free(data);
    if (!right_size) *error = "the TPM unsealed a device secret of the wrong size";
    return right_size;
}

bool TpmCounter(const std::string& tcti, const TpmRecord& record,
                const uint8_t secret[kDeviceSecretSize], bool increment, uint64_t* nv_value,
                std::string* error) {
    Tpm tpm;
    ESYS_TR nv = ESYS_TR_NONE, session = ESYS_TR_NONE;
    std::vector<uint8_t> name;
    if (!tpm.Open(tcti, error) || !tpm.NvIndex(record.nv_index, &nv, error) ||
        !tpm.Name(nv, &name, error)) {
        return false;
    }
    // The name covers the index's type, attributes and size: an index put
    // there by someone else (an ordinary NV area holding a chosen value) has
    // another one.
    if (name != record.nv_name) {
        *error = "NV index " + NvIndexText(record.nv_index) + " of the TPM through " + tcti +
                 " is not this device's counter (it was removed and replaced): the device "
                 "cannot be used";
        return false;
    }
    TPM2B_AUTH auth = CounterAuth(secret);
    bool ok = Esys_TR_SetAuth(tpm.ctx(), nv, &auth) == TSS2_RC_SUCCESS;
    OPENSSL_cleanse(&auth, sizeof(auth));
    if (!ok) return tpm.Failed("setting the counter's authorization", TSS2_ESYS_RC_GENERAL_FAILURE, error);
    if (!tpm.Session(ESYS_TR_NONE, &session, error)) return false;
    if (increment) {
        const TSS2_RC rc =
            Esys_NV_Increment(tpm.ctx(), nv, nv, session, ESYS_TR_NONE, ESYS_TR_NONE);
        if (rc != TSS2_RC_SUCCESS) return tpm.Failed("advancing the NV counter", rc, error);
    }
    return tpm.ReadCounter(nv, session, nv_value, error);
}

void TpmRemoveCounter(const std::string& tcti, const TpmRecord& record,
                      const uint8_t secret[kDeviceSecretSize]) {
    (void)secret;  // removal needs the owner's authorization, not the counter's
    Tpm tpm;
    std::string error;
    ESYS_TR nv = ESYS_TR_NONE;
    if (!tpm.Open(tcti, &error) || !tpm.NvIndex(record.nv_index, &nv, &error)) return;
    Esys_NV_UndefineSpace(tpm.ctx(), ESYS_TR_RH_OWNER, nv, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                          ESYS_TR_NONE);
}

bool TpmMixRandom(const std::string& tcti, uint8_t* buf, size_t n) {
    Tpm tpm;
    std::string error;
    if (!tpm.Open(tcti, &error)) return false;
    std::vector<uint8_t> mix;
    while (mix.size() < n) {
        TPM2B_DIGEST* random = nullptr;
        const uint16_t want = static_cast<uint16_t>(std::min<size_t>(32, n - mix.size()));
        const TSS2_RC rc =
            Esys_GetRandom(tpm.ctx(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, want, &random);
        EsysPtr<TPM2B_DIGEST> owned(random);
        if (rc != TSS2_RC_SUCCESS || random->size == 0) {
            OPENSSL_cleanse(mix.data(), mix.size());
            return false;
        }
        mix.insert(mix.end(), random->buffer, random->buffer + std::min<size_t>(random->size, want));
        OPENSSL_cleanse(random->buffer, random->size);
    }
    for (size_t i = 0; i < n; ++i) buf[i] ^= mix[i];
    OPENSSL_cleanse(mix.data(), mix.size());
    return true;
}

}  // namespace internal

bool TpmSupported() { return true; }

}  // namespace gfhost
