// C_Sign through the PKCS#11 module against SoftHSM2's C_Sign in the same
// run: ECDSA P-256 over a 32-byte hash (as ssh and TLS sign) and RSA-2048
// PKCS#1 v1.5 with SHA-256, each a C_SignInit and a C_Sign on a token key.
// The module reaches its TA through a `kmctl serve` started here, so every
// signature pays the daemon's round trips. Each iteration signs once on
// each side, in alternating order; the counters are those of ta_bench
// (ta_time: the module, ref_time: SoftHSM2), read by ratios.py.
//
//   pkcs11_bench MODULE KMCTL [--embedded] [benchmark options]
//
// --embedded: no daemon; the module runs the TA in this process.
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <p11-kit/pkcs11.h>

namespace {

using Clock = std::chrono::steady_clock;

// Sets up two PKCS#11 tokens with the same kinds of keys and times the same signature on each.
// main opens SoftHSM2, then the module; each open fills a Token with a function list, a session
// and two private key handles, and g_ready records whether both succeeded. Case hands these tokens
// to Sign, which works through the function list and so serves both libraries with the same code.
// The environment variables are set before the library concerned is loaded. At the end both
// libraries are finalized before the daemon is stopped and the temporary directory removed.
const char* kSoftHsmPaths[] = {"/usr/lib/softhsm/libsofthsm2.so",
                               "/usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so"};
const uint8_t kP256Oid[] = {0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07};
// Not const, because the pValue of a CK_ATTRIBUTE is a plain void pointer. The key templates point
// here with length 1, the size of a CK_BBOOL.
CK_BBOOL kTrue = CK_TRUE;

// The handles mean something only to the library behind f, so the members must be used together. f
// stays null until a library has loaded, which main checks before C_Finalize.
struct Token {
    CK_FUNCTION_LIST* f = nullptr;
    CK_SESSION_HANDLE session = 0;
    CK_OBJECT_HANDLE ec = 0, rsa = 0;
};

bool Check(CK_RV rv, const char* what) {
    if (rv == CKR_OK) return true;
    fprintf(stderr, "pkcs11_bench: %s: 0x%lx\n", what, rv);
    return false;
}

// RTLD_LOCAL keeps the two libraries' equally named C_ functions apart; calls go through the
// returned list instead. The library stays open because that list points into it. Null stands for
// a failed load, a missing entry point or a refused list.
CK_FUNCTION_LIST* Load(const char* path) {
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return nullptr;
    auto get = reinterpret_cast<CK_RV (*)(CK_FUNCTION_LIST_PTR_PTR)>(dlsym(lib, "C_GetFunctionList"));
    CK_FUNCTION_LIST* f = nullptr;
    if (get == nullptr || get(&f) != CKR_OK) return nullptr;
    return f;
}

// Token key pairs, as a user would keep them.
bool MakeKeys(Token* t, const char* prefix) {
    // The mechanisms carry no parameter: the curve and the modulus size travel in the public
    // templates. The templates hold pointers to the locals here, which therefore have to live
    // until both generation calls have returned.
    CK_MECHANISM ec_gen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
    CK_MECHANISM rsa_gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    std::string ec_label = std::string(prefix) + "-ec", rsa_label = std::string(prefix) + "-rsa";
    CK_ULONG bits = 2048;
    CK_ATTRIBUTE ec_pub[] = {{CKA_EC_PARAMS, (void*)kP256Oid, sizeof(kP256Oid)},
                             {CKA_TOKEN, &kTrue, 1},
                             {CKA_LABEL, (void*)ec_label.data(), ec_label.size()}};
    CK_ATTRIBUTE rsa_pub[] = {{CKA_MODULUS_BITS, &bits, sizeof(bits)},
                              {CKA_TOKEN, &kTrue, 1},
                              {CKA_LABEL, (void*)rsa_label.data(), rsa_label.size()}};
    CK_ATTRIBUTE ec_priv[] = {{CKA_SIGN, &kTrue, 1}, {CKA_TOKEN, &kTrue, 1},
                              {CKA_SENSITIVE, &kTrue, 1},
                              {CKA_LABEL, (void*)ec_label.data(), ec_label.size()}};
    CK_ATTRIBUTE rsa_priv[] = {{CKA_SIGN, &kTrue, 1}, {CKA_TOKEN, &kTrue, 1},
                               {CKA_SENSITIVE, &kTrue, 1},
                               {CKA_LABEL, (void*)rsa_label.data(), rsa_label.size()}};
    CK_OBJECT_HANDLE pub;
    // The counts 3 and 4 must follow the template arrays when an attribute is added or removed.
    // Only the private handles are kept; the second call overwrites the public handle of the
    // first.
    return Check(t->f->C_GenerateKeyPair(t->session, &ec_gen, ec_pub, 3, ec_priv, 4, &pub, &t->ec),
                 "EC key generation") &&
           Check(t->f->C_GenerateKeyPair(t->session, &rsa_gen, rsa_pub, 3, rsa_priv, 4, &pub,
                                         &t->rsa),
                 "RSA key generation");
}

bool OpenSoftHsm(const std::string& dir, Token* t) {
    std::string conf = dir + "/softhsm2.conf";
    mkdir((dir + "/tokens").c_str(), 0700);
    // The unnamed stream is closed at the end of the statement, so the whole configuration is on
    // disk before the library looks for it.
    std::ofstream(conf) << "directories.tokendir = " << dir << "/tokens\nobjectstore.backend = file\n"
                        << "log.level = ERROR\n";
    setenv("SOFTHSM2_CONF", conf.c_str(), 1);
    for (const char* path : kSoftHsmPaths) {
        if ((t->f = Load(path)) != nullptr) break;
    }
    if (t->f == nullptr) return false;
    CK_SLOT_ID slots[4];
    CK_ULONG n = 4;
    uint8_t so[] = "123456", user[] = "654321";
    // PKCS#11 wants a token label of exactly 32 bytes, padded with blanks and without a
    // terminating null: here "bench" and 27 blanks.
    CK_UTF8CHAR label[32];
    memset(label, ' ', sizeof(label));
    memcpy(label, "bench", 5);
    if (!Check(t->f->C_Initialize(nullptr), "SoftHSM2 C_Initialize") ||
        !Check(t->f->C_GetSlotList(CK_FALSE, slots, &n), "SoftHSM2 slots") || n == 0 ||
        !Check(t->f->C_InitToken(slots[0], so, 6, label), "SoftHSM2 C_InitToken")) {
        return false;
    }
    // C_GetSlotList takes the array's capacity in n and leaves the slot count there. If the first
    // call left 1, a second one finding two slots would fail for lack of room, so the capacity is
    // restored.
    n = 4;
    CK_SESSION_HANDLE s;
    // The initialized token moves to a slot of its own.
    if (!Check(t->f->C_GetSlotList(CK_TRUE, slots, &n), "SoftHSM2 slots") ||
        !Check(t->f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                   &s),
               "SoftHSM2 session") ||
        !Check(t->f->C_Login(s, CKU_SO, so, 6), "SoftHSM2 SO login") ||
        !Check(t->f->C_InitPIN(s, user, 6), "SoftHSM2 C_InitPIN") ||
        !Check(t->f->C_Logout(s), "SoftHSM2 logout") ||
        !Check(t->f->C_Login(s, CKU_USER, user, 6), "SoftHSM2 user login")) {
        return false;
    }
    t->session = s;
    return MakeKeys(t, "softhsm");
}

// -1 means no daemon, 0 is what the forked child sees, and a positive value is the child's id in
// the parent. main signals only a positive id, since kill with -1 would address every process it
// may signal.
pid_t g_daemon = -1;

bool g_embedded = false;

// Unlike OpenSoftHsm, this initializes no token and logs nobody in: it opens a session on slot 0
// and generates the keys there. Without --embedded the daemon is started first, on a state
// directory and socket inside dir.
bool OpenModule(const char* module, const char* kmctl, const std::string& dir, Token* t) {
    std::string state = dir + "/state", socket = dir + "/kmctl.sock";
    setenv("ORVIK_STATE", state.c_str(), 1);
    // Embedded: the TA in this process, not a daemon started on demand.
    if (g_embedded) setenv("ORVIK_EMBEDDED", "1", 1);
    if (!g_embedded) g_daemon = fork();
    // Only the child enters here, and it never returns to the benchmark: either execl replaces it,
    // or _exit ends it without running the parent's exit handlers or flushing its copied stdio
    // buffers.
    if (g_daemon == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 2);
        execl(kmctl, kmctl, "--state", state.c_str(), "serve", "--socket", socket.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    // Waits for the socket file to appear, in 200 steps of 25 ms, so about 5 seconds at most.
    // Embedded mode skips the wait.
    for (int i = 0; !g_embedded && i < 200 && access(socket.c_str(), F_OK) != 0; ++i) usleep(25000);
    if (!g_embedded) setenv("KMCTL_SOCKET", socket.c_str(), 1);
    if ((t->f = Load(module)) == nullptr) {
        fprintf(stderr, "pkcs11_bench: cannot load %s: %s\n", module, dlerror());
        return false;
    }
    return Check(t->f->C_Initialize(nullptr), "module C_Initialize") &&
           Check(t->f->C_OpenSession(0, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr,
                                     &t->session),
                 "module session") &&
           MakeKeys(t, "module");
}

Token g_module, g_softhsm;
bool g_ready = false;

// Each signature needs its own C_SignInit, because a successful C_Sign ends the operation.
// CKM_ECDSA signs the 32 bytes as they are, while CKM_SHA256_RSA_PKCS hashes them first. The
// buffer exceeds both results, 64 bytes for P-256 and 256 for RSA-2048. A failure ends the
// process, so a failed call is never counted as a fast one.
void Sign(Token* t, CK_MECHANISM_TYPE mech, CK_OBJECT_HANDLE key) {
    static uint8_t data[32] = {1, 2, 3};
    uint8_t sig[512];
    CK_ULONG n = sizeof(sig);
    CK_MECHANISM m{mech, nullptr, 0};
    if (t->f->C_SignInit(t->session, &m, key) != CKR_OK ||
        t->f->C_Sign(t->session, data, sizeof(data), sig, &n) != CKR_OK) {
        fprintf(stderr, "pkcs11_bench: a signature failed\n");
        exit(1);
    }
}

void Case(benchmark::State& state, CK_MECHANISM_TYPE mech, bool rsa, double target) {
    // Returning here keeps Sign from following a function list that may be null. The benchmarks
    // are registered even after a failed set-up, so the failure appears in their results.
    if (!g_ready) {
        state.SkipWithError("the tokens could not be set up");
        for (auto _ : state) {
        }
        return;
    }
    double mine = 0, theirs = 0;
    bool mine_first = true;
    for (auto _ : state) {
        const Clock::time_point t0 = Clock::now();
        Token* first = mine_first ? &g_module : &g_softhsm;
        Token* second = mine_first ? &g_softhsm : &g_module;
        Sign(first, mech, rsa ? first->rsa : first->ec);
        const Clock::time_point t1 = Clock::now();
        Sign(second, mech, rsa ? second->rsa : second->ec);
        const Clock::time_point t2 = Clock::now();
        const double a = std::chrono::duration<double>(t1 - t0).count();
        const double b = std::chrono::duration<double>(t2 - t1).count();
        // a belongs to whichever side went first, so it is the module's time only when mine_first
        // is set. With 2 ms for the module and 1 ms for SoftHSM2, two iterations give mine = 4 ms
        // and theirs = 2 ms whatever the order, hence a ratio of 0.5.
        state.SetIterationTime(mine_first ? a : b);
        mine += mine_first ? a : b;
        theirs += mine_first ? b : a;
        mine_first = !mine_first;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["ta_time"] = mine / n;
    state.counters["ref_time"] = theirs / n;
    state.counters["ratio"] = mine > 0 ? theirs / mine : 0;
    state.counters["target"] = target;
    state.SetLabel(g_embedded ? "ref: SoftHSM2's C_Sign; the module's TA in process"
                              : "ref: SoftHSM2's C_Sign; the module through kmctl serve");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: pkcs11_bench MODULE KMCTL [benchmark options]\n");
        return 2;
    }
    const char* module = argv[1];
    const char* kmctl = argv[2];
    int skip = 2;
    if (argc > 3 && strcmp(argv[3], "--embedded") == 0) {
        g_embedded = true;
        skip = 3;
    }
    // mkdtemp writes the final name over the X characters, so this must be a writable array, and
    // dir points into it.
    char tmpl[] = "/tmp/pkcs11-bench-XXXXXX";
    const char* dir = mkdtemp(tmpl);
    if (dir == nullptr) return 1;
    // If SoftHSM2 fails, OpenModule is not called, so no daemon is started and g_module.f stays
    // null for the clean-up below.
    g_ready = OpenSoftHsm(dir, &g_softhsm) && OpenModule(module, kmctl, dir, &g_module);
    const std::string where = g_embedded ? "Embedded" : "";
    // Manual time limits the reported time to what Case passes to SetIterationTime, the module's
    // share; otherwise SoftHSM2's signature would be included.
    benchmark::RegisterBenchmark(("Pkcs11EcdsaP256Sign" + where).c_str(), Case, CKM_ECDSA, false,
                                 1.0)
        ->UseManualTime();
    benchmark::RegisterBenchmark(("Pkcs11Rsa2048Sha256Pkcs1Sign" + where).c_str(), Case,
                                 CKM_SHA256_RSA_PKCS, true, 1.5)
        ->UseManualTime();
    int bench_argc = argc - skip;
    // The benchmark library expects a program name first, so it replaces the last argument
    // consumed here. For "prog MODULE KMCTL --embedded --x", skip is 3 and the library gets 2
    // arguments, "prog --x".
    argv[skip] = argv[0];
    benchmark::Initialize(&bench_argc, argv + skip);
    benchmark::RunSpecifiedBenchmarks();
    if (g_module.f != nullptr) g_module.f->C_Finalize(nullptr);
    if (g_softhsm.f != nullptr) g_softhsm.f->C_Finalize(nullptr);
    if (g_daemon > 0) {
        kill(g_daemon, SIGTERM);
        // Waiting reaps the child and makes sure the daemon has ended before its state directory
        // is deleted.
        waitpid(g_daemon, nullptr, 0);
    }
    std::string rm = std::string("rm -rf '") + dir + "'";
    // The removal runs first and so happens after a failed set-up too; the exit status is 0 only
    // when both the removal and the set-up succeeded.
    return system(rm.c_str()) == 0 && g_ready ? 0 : 1;
}
