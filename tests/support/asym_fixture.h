// Fixtures for unit tests of RSA and EC keys and operations: a fake context
// whose key blob is the key material itself, fixed test keys (PKCS#8 PEM),
// helpers that import or load keys through the real factories and drive an
// operation, OpenSSL oracles over an exported SubjectPublicKeyInfo, and a
// log capture.
#ifndef TESTS_SUPPORT_ASYM_FIXTURE_H_
#define TESTS_SUPPORT_ASYM_FIXTURE_H_

#include <stdint.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <keymaster/authorization_set.h>
#include <keymaster/key.h>
#include <keymaster/key_factory.h>
#include <keymaster/keymaster_context.h>
#include <keymaster/openssl_utils.h>

#include "asymmetric_key.h"
#include "fake_context.h"
#include "log_capture.h"
#include "host_platform.h"

namespace asym_test {

using keymaster::AuthorizationSet;
using keymaster::Buffer;
using keymaster::EVP_PKEY_Ptr;
using keymaster::KeyMaterialBlob;
using Bytes = std::vector<uint8_t>;

// Fixed keys, made once with the openssl tool. The 3072- and 4096-bit keys
// have the 65-bit public exponent 2^64 + 1.
const char kRsa512Pem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIBUwIBADANBgkqhkiG9w0BAQEFAASCAT0wggE5AgEAAkEAwO/TsfkFnb9pDpE+\n"
    "iM7ecCZKz9LUcOQq0kPE02S1Z3KQGHLaluH1S2eYMXmAaC9W+d/cwchlQlmfxOtt\n"
    "lqDUvQIDAQABAkAJ6Mdwrp+ROJGGxAL4N9fI3s6c2fE7Uxy36+8iBFwk0fCltFra\n"
    "wByzdgzi0lmRbozOxuChxdkBVESnEvg8quXBAiEA6SPSjZArPIcVVHGhoq82ZZ9a\n"
    "2cdURwDgYLQkAV+UgVUCIQDT2tfuLZSJ8x0m7zUUWK2hZTDwrP5Tjn8HI6tVuv4l\n"
    "yQIgGwWX5eiL2lwd0MfK4DxGpciukwdTcVdcqli2w6H8aHECIEvN8Jme4ZmCzhmS\n"
    "WjHPkUFAzgQwQkhvonBRiQsB/9JRAiBJlyVHIzXcONMGmBD4XiSYcBLjsm0G2rcX\n"
    "qSJp35YGtw==\n"
    "-----END PRIVATE KEY-----\n";

const char kRsa1024Pem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIICdwIBADANBgkqhkiG9w0BAQEFAASCAmEwggJdAgEAAoGBAM0x8C75xPoa524u\n"
    "KT3HeelxVxZkozY2fuuYvlSkEQleAkonESAUEFijh/mnuDVmMEB+zzNKoTimwOkq\n"
    "okfsa7axLXLs04VkYwJBhFiGYe5UFrrTgBOOqk0Sfxyu9lReGbnQqn4Yky7QN6Mx\n"
    "uixBcFjJSK4Ma+bqwHWAbUaiuGLLAgMBAAECgYB8dNufQnNM12CjnW/6PrEc/Fe8\n"
    "B1JPIYKd10kqAVEsA08UNtnWQRUhDh79N9Ms4ExH8iIulAdxWwMK6YcAZM93KkcA\n"
    "XlMaty2aY3B/rNYC740s+OxufZRU1kBOcArZilcyp0qvCYnICyNHYPX14PsFp3z2\n"
    "bFeEMH1ff5mfPXaJ4QJBAP3mb93KcNbpQJvCIwkfX1bsdJ66TL1PxgB5K23P6+BM\n"
    "DDaJ72H2VNp4/NnCmtCmp5rxZEyIzTHaKXOUgvQ7WekCQQDO5GG8Ge8lVa5R7TWz\n"
    "HYqcxEh1p862paTfRERHrBJj9dvg6OldaPIXksM4XND8psTb8L85ZvRrl/iG1/kn\n"
    "inKTAkBLl6gGqJcf5SJPPWWg+a4w+wVdnKnsUyvoSCsd7qGTjhC0zCxxRh3NTeg6\n"
    "DS56oKOWBfiOsMwm44Uj3DuA64rBAkEAhGL/Zy3xKSK6eRIg2ox8tfOjqiXG0HkO\n"
    "Fw/H4VTqL6yTFkfzjCIrR4pSAS7jS8grD9Htiv2mSXLlROPOOs8MoQJBAI0Jv+yU\n"
    "xArfT3pdvYCP5FICd7BQHNBYLBi0PTURRl/a+RZ7rkF0TRQ04XkHL0u5hu9qqtRc\n"
    "cCudIWxRJBYmlqw=\n"
    "-----END PRIVATE KEY-----\n";

const char kRsa2048Pem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIEvwIBADANBgkqhkiG9w0BAQEFAASCBKkwggSlAgEAAoIBAQC1puW6kuDD0HdX\n"
    "RRDRDT0bT7JNL6iUh9kv+N6nDdn5Tzyl9IKfHKdl9DWgy8qF+3TaGj66Wo9tvYHM\n"
    "sXsbC7fnoemY24sxgCiF+S1CMaAfMtQyOuyVyGpiPeeplIa2TjHQaDOrYqFs3KkE\n"
    "DqTPe5OsSbWTzmLHjGhJBJpyNwjojMi/7yOPpina3cQrr7uatMCrwcWmct28trMs\n"
    "PHy4INKfcZcspLkRdp5WCzJy6RL3aHwWWfJLJqkExOCJuMpLaXPpec7NKLmuY5JZ\n"
    "r2K8PwNOTc3eCyVU42Df04RNr42539pT9flbd3PQjaxLzuV28xIFizgZGKZa9YzL\n"
    "aIv11+NJAgMBAAECggEAARngIhuiT6WLl6SUR8QeBvSadtPPYIkbRKpsRRR1Kgj0\n"
    "K+hZw1ej3x8WFSGvGlVOHcVTdIM4g9iGeSRpQ950EKwfU50fEJ9/f2JlhxVwbEf9\n"
    "V8maJgVHOc24wgMjtuat8B61k3gfVN7Yim0BTD2qRTzUJC9301BTUH/95KvXOruf\n"
    "G2ApIJ4FpQtXqBeQkW9mqgK6WrrozbwgoPcLr0AaiMUWIRqeTaqk3QFEp1kzvG9k\n"
    "vclAqYa1YU6/SOCrpu85YhZOlvYEjSvsxOpfawfy/xMmx3YOLHgzjg7GufRY2k16\n"
    "qfe5Fpx2cEQQt3tLUwzKkAsY4b3eRybEmkZ6QayUYQKBgQDqG3raHOj8Rm0NG0vH\n"
    "SIDSr+FjiCBAKwvrp0BKlSm1lIGzZaWU7nmiMmhabBQwuIGXCnOjbGTJvRx0XgTA\n"
    "dwd2KoGcPWFGni6DKE97X4DPyT+uPg1PSXTXzfEyNDE3QvmsGtoOkBygDHNKtkCp\n"
    "Dw+fCWct7I9afK6gAUo7sCp4EQKBgQDGo6Mq0dt1ZB3Gu9PSKpcbol7HUjDC2l78\n"
    "TZzihQ4hJuRa388HmR0v63xl4yia8p1Q33AWoAI26X0vrMeDZfFVWVlkfk9qkE2V\n"
    "+0/mdSfewvx+7ZdI5flk+dOjT2rOjeJ/IiS988KMaMCnzAC/U1pvYtMNBEJleL/q\n"
    "BdZwZVwvuQKBgQDck3nESpsHH4AeakqTAPBIEumFczwX2bdImPSNkU+UQ9GU60AB\n"
    "PFSki2QhVlYLtbx8SJ++KiIopqNJzVAi28PPBavLP1YJSH9AmtmQv+JJZTA4B0VZ\n"
    "IDgUIXmRuPVqQROnokE0mXovHqv+iAwSfhtU2HI8JfjH5FRQdAayiIDrUQKBgQCY\n"
    "AhGTaxTuOLcwpfvrEPyiARdWoOb/teyKVzp/fiLZ69FEWZEs11cmnKaNsdAZAyCw\n"
    "CszUA46uRu+t1CK5wwFztvRZmu9bNSKqa68xROZF6iEfYOIsvxCi3SvABb5OYvW5\n"
    "JH/JfQicOm1z+wF3aGoEYzPu+ht1W3pBtEXtrSNmwQKBgQDJOMeSR+zDjB1+uVfB\n"
    "q8esNwifljN9Hy0aIpB/hvFVaJHSBsP9ed/MN+Etq3UQa1Mfq3aei1Dshg6cWRjk\n"
    "RlEuxG/CM4cnE9nX04XRTtKGqWM8Uro+VZazRNYBTfbY7QTL+l2wqYStw0p547nC\n"
    "4LtLNydG6xu26l7P/qSJp3IR+A==\n"
    "-----END PRIVATE KEY-----\n";

const char kRsa3072E65Pem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIHBAIBADANBgkqhkiG9w0BAQEFAASCBu4wggbqAgEAAoIBgQDlEJEc6pPJlzx+\n"
    "Ubi3/902B1hZQZO4UUdeHF/2AdOYn5bhPsgd4/QAOiL+D8udmEwZH95855piXEGF\n"
    "Folzj0uJWlGnXBC9bY00cKDI9/yis00hCakZnInMHqKsaeyEFTM/qbV1Z9oB91pU\n"
    "7/Uncm1j4cLIltDSBnpsSlY9M8PyPYocT4Uvr6LklS/p/gvru9ZSeJk07nimAlne\n"
    "i1InwcJBG3N2aU5s3HwPObcxFViZYYWX/VrTPbPQm6jxKKsZVZ/kMDO/3fByfyKM\n"
    "vIv9LzUb7RvlNiAPV4ilIvTPZVpPhBnhH6J8XIDfaqmD/V3z/d7oOFbK/CrNU/Fa\n"
    "WX9SdFaCDfqqVZbhXZ5iOGj77QEt3vtuFw9RW9IdqHpJQcmo6yg5fYJypgExZgwX\n"
    "e3FHdrvwuBu+8cGP/dDT+PqvwNpSwe1A6z3KFUHztqn6GuoGe+3AW72Gsi9v4BH8\n"
    "TCdCpOC+LIKcyRo7nvOPla8fLxCLFtehRq/clxqkiG5mqUrC9ekCCQEAAAAAAAAA\n"
    "AQKCAYBCDl+tJxI+02lwlbmFr5mVpA2CJQHojcLHi6qDfY1X3YawtsEuPSMBryFG\n"
    "LRD6DyZR5nadPbsgZLgvD9F3MLXrk2OnKLhBvriTxQQsNbsbSFruc6uuFmvgTwbz\n"
    "+hOeifSlkvXwl1KjNnsMIT23Vt5xOBfWwqgH3rL/e7X+i8QbVZS/MKGznrWvcKl8\n"
    "MU2MV5GaQsFxZMbvZWPXIgpZplp6ax2NhFzmmq7y4YermH/W+7ixrvwObr2XMHbF\n"
    "iZG0fr+bmueONnbUMBJdjvajLFIiM5fU20+3NiN4/fUnrZQqoH86mI9FbDmTHfMW\n"
    "WkwAGaoPDi08oHhIXGTLfyQinl9myUGrcHBlrc7dbEOy7TGMK5RKir7nB69LHf0h\n"
    "sPnpY/2/WRJCC7uCoifwxG1mu3RTpGoqON1pyqNaYiteNXZFd5gY6VhSy/3nYtCM\n"
    "7fmqWV0Mm5weoHLeKSc0kuF176yEMeQQxNXMgM40R82R0nKr2vjwDMvx9mbViSsm\n"
    "QE1qtAUCgcEA+rc6w1t9kQxTIjuw7NV2PsfSGM+XeJvWN0AgKWYItgQfrZx2WmMO\n"
    "uQHnk5nZj6bhwJ0ereMKnqnpTGLbB2mXu6RAx+0FLUgAVOZzg4nXQZ2OkKVMHkSR\n"
    "sLpQamVQNSJqqbn+HHoXyBPMZ44E3fT4Sbz4fVNLvX0SV34RhmjLTzRv7ct65S9f\n"
    "aFyf9Aqh9qYFfZfUyOKK1EeZ/zmpU2z2hr4lX89scBs+ScqtARGwsBie2JLeR04p\n"
    "gPnPG0NsvaPPAoHBAOnkhCswPE5opyM33vC3eKaSCQBRqRJHmmMj80mgesQrU2qZ\n"
    "dMsuCc5hGbCXNr28UBv2VvC0vqMfXdmMitF6L9KiQTSuo1SDGbTPGm6lBBZekYaG\n"
    "lvgrwRDGXbYlREJZHHuQBYDO6swTNZt4v9OHD6bSF5aex2nyMlhPMNvHTBV8klOZ\n"
    "wXiuh1bg/OM5vWHeYcVIWsLam90LmlsHed8xC3t4iGO+6ULnJDs0Xkiursp6Akyi\n"
    "Zjbdp/v3CK5ZtyVgxwKBwCfPJh+rGrgc9QHP5lkL5TOhJOo7sgpluqmfrPi7kwFa\n"
    "Vsodmtpz0IvKlz+BN8LroIxyBYlQO4ZFOJDGM2HFbG9wS1X9xwrwUJny7D/y77kn\n"
    "c/qkpiGJgYTJ6J+Tbe9qvEOav7F3pqUVbAM0TbZ/alzTibBxRrYf3I43qLMkdpwk\n"
    "4prTMcNZDTHdvQwMKW6NiG0o9eklTAKd0ZggFFJbPrcbVUs1PibuIbQwl6xbt2u0\n"
    "yyjXpdXlAi/JKhMp5gd4UQKBwQCX1f2Zejt1KznNg71dOLUpzekWVbqAb9XxWgxf\n"
    "kwQNPkaEjHuG5bnXdndvIjIufoZAwjc2oroYm2uNtnI4O0XT9pAUn4FTHdvNJh4J\n"
    "RCRDFvaYKTJUBVMLC7nKp94hsgvStqCJ2nmlZBBj+A/nINhaPy6qnckVAf6EoAFw\n"
    "g+w9DxXdH7B4iSJkWJmdpuayXPkBsYC2UWIaISvr5QyVutGTRZS5NtgTZza51UWt\n"
    "YjLyfz6t4NWXncmf2Lb/0qF35TcCgcEArRknfvNXZCwbEN9v2wYeaDh2hd5/6uyD\n"
    "UG6ua9EECLkUBqhaXEO6Qx5gT9gljG9szmWI90i/UpqzqHFyckGz5HSA1x5rYJ4K\n"
    "QbQCF8oB3HE3Dqif4YHe77FrmkOyIDJRCSBfAEdChSRjwrupqgrOzh2tvLGtOMlF\n"
    "TnOQyGJGP9BAD0Wiw8w4Nfn2anubaehfYsbZ7dSOL8GI13//7XVBZpWTJggrmTOW\n"
    "+8D4Z4yTmyuIlofi7FCFalnVBwmqCyaR\n"
    "-----END PRIVATE KEY-----\n";

const char kRsa4096E65Pem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIJRwIBADANBgkqhkiG9w0BAQEFAASCCTEwggktAgEAAoICAQCbjWIm3UOUGdrG\n"
    "b14/b+kJ79BERXmqs+3zfHcoWm7Etw1sa3X04J8P2UbjBqFNkdOribwYJV24BQI2\n"
    "OfLCK6RH5Z3xRPKFsExxdnicEnSil9hq+RzDaTgW/d1/RGnrZe+RXmxEI+6L2CdW\n"
    "/7iktFyOggaIZBg8s52AnkTbI72Go+MpW3uYauaxR7rSeqyhHL5NrmSpTr/vyrYR\n"
    "Kc576eVr+CW4Ey8l6qTKc2yCC9boEcccAVZk7goVYNSlWEx1vO6TrcyPcnYa/f7t\n"
    "BlGwdgbGQttAUkVJ6STNlmh3JEib3XG4SLFKIAJLu5Yc9rFVOrVMHgmGqrBDdKsT\n"
    "5DZyrf2fofoIZQX7ysXtfbBejUUhFsO/4QJpWQeaFlJW9dVMXsTkh1apJZfQf0lu\n"
    "+Cq0dy51RJMW8/lk4o0oalR9Xd/3sIvRUbUg5/69nPOm80AVdrh7knOjHwGp8aiT\n"
    "kzvsBZtvjDDckXLLTxHLE1lf6JrQUCKeTCQ4O5tDkzbklX5vLdIaN+Gm/IcbWCYf\n"
    "Fsq3kDbbvQwLgB07Yx3MM4JpFBZEjMIL6J3NiXN0yastNxjqtQl/8GUQE11gprA6\n"
    "qtsx68a+iArAbZS6Fbsf3ohIe29wOE8C+LWvuQsfBEkXjtDXKPKgfavnk3VTQuLw\n"
    "PjFe01kXm1MQe2t3GYPhO5aqnUVrJwIJAQAAAAAAAAABAoICAApc37n6qdwmSuh/\n"
    "aIMdATrfOZNr5JYkAf3agymz9Yl37fLxPkmFDxr0yWdJgxCl/cIcshyscXoeiEzn\n"
    "iy7rteUFPBvJkvqCJW2I4SwpEoXmlMaZywRtVHMOHMmwQzIr2RxJAhpWP1TFWaUI\n"
    "VlM2t77wXKDEk5HuZ1IQRnNA1g76vRYmvvq3Cf87WmKZlJ5rUXiYoLKOrQ3GV19N\n"
    "TMjJk7Goq/pvrGN8prbKCuXPHfUU0k8UWWhVqY9vF4FjA4U5Pq1HuAcgZWZBLiDR\n"
    "WNuxlynjlDy1bGAOvXYb8wvTzq1nIBQ6Yn5U4yY5qH2mltBY1cJJ66/NWF65pfrj\n"
    "tF/sJkAfZpELy0pz+0I5OqHMTvKCITakk2a2RX6wOEClnMuYeZSKMQ1wgUlmxHyu\n"
    "3Gc0xNHotWA9ggGLfJL9eSjjulhBs2xs6RiViP4fczXacq+ib4fSqVyCNQeygqLO\n"
    "OUxU5mCYCdCW4E8FGZ3GhfE8WZumzmRjqkPjK+5cZOcUBblKWvPWjZSuRukYft9L\n"
    "wzqCztZ1CRcdB2Rhn7OUaTP6l7trBYiFqyFwhjbDTT8AtnlkYNlRIMeTijP7H6oQ\n"
    "kqgPFG5WtFzdthrQUtZ6i69/PhjbZUPfY6oUM+kWfpA4W/Q9zTWxboPmiUpnPRoZ\n"
    "duiE9eZAHUK0S+K9C909l2AxH6EBAoIBAQDKIypj53Yd8lI7EDafIGNBq2Y1aUel\n"
    "utN+3cHuRfIzTMXKT/wkAXxI7sdB8ps6qBjHCc0hWU9BUm4kNWnrXLSDPXkfDAQ8\n"
    "D/LiAKqbE5jmkHPdU90iBeeRM0YJPBxDSR3wr/2P0SJtKSLzmB8HSlPvOy3qOCrG\n"
    "Asz2Di9w39Jx+lKxrhaZM+q4cFOlLyZjNVxopWL1MxPzPocjT5IjkJTMCqmhOSby\n"
    "ne+2HmAw/Va+pWkwqy7yFoJ+QbvZrzRwpJVO8C0gvUIDdkCB6GqidCtAipq/PEmP\n"
    "4D5yeZrC7otjbSDUpcNfKjkM0MJoZi8riWjclMKbNuFLhiYp4QPKMonxAoIBAQDF\n"
    "AGiF3TJM0nYKV3++Ly4KXLTOgaW1HzDENiZzFbGoFywTNHJXM3gxbziBPqa1ppPH\n"
    "pKHBrYQqXWiNvNjTc7BfNfKz5WxV/2d9fu7mFB8q8183lDUrIvJy4dNbgATSm9Z6\n"
    "w13BF2EcB5cKxbG9Ly/DxAma7t+o19hyZhI+ZBxALDDq8xZ0HkY5UMCLKAxlYueu\n"
    "Q9XHGWQ7tdBJNYj0wvnU3b9R2jJQ82wLV1EUebDJBd90NQI60mE4WCFoYEGZaHxu\n"
    "f0gCo82NSSG8U6Ul1z7B+dJacwzpUFhqkRrIhoF/tohVsBEaKUHCWC7WZ0pdJIGG\n"
    "1RBxtHBDS1jDTKu4uO6XAoIBAE4Yd1oU579FQ4kYTc6M/Gxjvcr4zEBZDYewMele\n"
    "1dt8o6WHJHZtlSoqFBmTgnDcpI0d3Wr2MHRPj+6HTPPMhDdZjptSm6Gc21YdchgX\n"
    "mFezxU/zxM+JzH4N79rduv8C9bnQmXodD6mQ52IeXwuvppJxKpl2s/45HW+pCaF+\n"
    "tOkRp6dR3NFPLVa+nY5RwJMfhAdyvqJa4NzEzjknd8jXrIlLlNCrg934wk9Tq4MA\n"
    "iS0JrqPI62BHm4vmq7o5Mg0+oBIae4G365Thpicm4YdByRqSFbXmQ38u5vJPqSn+\n"
    "8XskZDwA+iPVhGYu/ZxxL/o7VzNOd27e5Q2NvcECxon++oECggEAYvu4sv4oVhTu\n"
    "PQjvYM+09VLZQeej2lK6UDDttwpyEsYdOZ6EkvXJU8huvXt3RdmiWKhvruvykwIz\n"
    "fNNOrUkjih7GqbTqVZ44+UK7disQYFSywMRz5v4fznL7irn/DJJqtBQlRIwmLqFO\n"
    "TvLpXScpPS0zeiNNkq2GD7ET/tHpFDxS2mR4Z1mdwkJVr98rwhXud66eJQJ71Qkk\n"
    "GxYGGe9IL5Ll+FLIgL+xf4BwhxGU2q/BSk2LzvtUX2WhGEF42rq9jyTGZgOPrGce\n"
    "TjvBu8YmAmtk60s/uZH7oepJv/gKbkIw8SipiVgx0btTAt6hqfqhrKKDhj+MZVyD\n"
    "ojODjq46DQKCAQB1tJX+SnLOhkQow6zVcKIwY78bRpnCYo+0w8MfiCXZqAQfdTFz\n"
    "q1Pa4YIEu1I+13J200qoLI18v7gYkJqhiBr+KmdjKuGQDJIU0+SKT/9YzU1+qatH\n"
    "mozmsFEE2357NLLNE/wSjJfXARrjr5W0pQQk7RGbecjfQ+u/dQNZoGYfXwJExhCC\n"
    "/6vGCMuFsqs8N3CaQXfm6eMJyT51nlIuRrr9NaDoyy/g+S8aqHrFkF+0WFCTgBIh\n"
    "R/UezvUynDsRikR1Ikgxz9Hjf4768bf1K6CBQEbR4EAB5RrivfQqrUW6QCvvjIOx\n"
    "xLs1uh7r1AJoQ/fMdFzv5cT4wzTHCQg40GdY\n"
    "-----END PRIVATE KEY-----\n";

const char kEcP256ExplicitPem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIBeQIBADCCAQMGByqGSM49AgEwgfcCAQEwLAYHKoZIzj0BAQIhAP////8AAAAB\n"
    "AAAAAAAAAAAAAAAA////////////////MFsEIP////8AAAABAAAAAAAAAAAAAAAA\n"
    "///////////////8BCBaxjXYqjqT57PrvVV2mIa8ZR0GsMxTsPY7zjw+J9JgSwMV\n"
    "AMSdNgiG5wSTamZ44ROdJreBn36QBEEEaxfR8uEsQkf4vOblY6RA8ncDfYEt6zOg\n"
    "9KE5RdiYwpZP40Li/hp/m47n60p8D54WK84zV2sxXs7LtkBoN79R9QIhAP////8A\n"
    "AAAA//////////+85vqtpxeehPO5ysL8YyVRAgEBBG0wawIBAQQg/luifYCuIwGa\n"
    "lJrXlYszOU5dNucNolmmKH3KCearrxChRANCAAQijJBmxS5iicqTLRcwYDEUjILA\n"
    "T2sYmzznFRmXp999kbE//a8h3xvfrT+z/U/wrsSy92OHLsso9GZPl3u3jE4x\n"
    "-----END PRIVATE KEY-----\n";

const char kEcSecp256k1Pem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGEAgEAMBAGByqGSM49AgEGBSuBBAAKBG0wawIBAQQg+yrwv753M9utiemvsvwX\n"
    "rKlmekGPfbzt5AZgS0gqSmqhRANCAATW+t7rHA3WOpC6jAYXh7i33dgbKlYoFdtj\n"
    "Ul8kaPRq5ZXWrIUu/rwdqtL3D6f6inYuFzCga3FxxNoEchzqTDk6\n"
    "-----END PRIVATE KEY-----\n";

const char kEcP384Pem[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIG2AgEAMBAGByqGSM49AgEGBSuBBAAiBIGeMIGbAgEBBDBjQD28dfqgFXLhUxjR\n"
    "pVYEXsYqBW4nsM6+6k8cf4rrVlSl0s5cjzX3il1sL9yKp4ShZANiAATsF87ASeQo\n"
    "eAUxV6RVN1U6KgF6gPlFl0DZPojyksk14RBSCkeYLNAu7dqPH9MqcxpYrfYpMMVQ\n"
    "ajbGQ9BSMKdMfL/MbZk1GGi9Jg/Q/My6w8MsDOHysAm6H7w3uM7Jluo=\n"
    "-----END PRIVATE KEY-----\n";

using FakeContext = testing_support::FakeContext;

// The DER body of a PEM text (PKCS#8 for the keys above).
inline Bytes PemToDer(const char* pem) {
    BIO* bio = BIO_new_mem_buf(pem, -1);
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    Bytes out;
    if (PEM_read_bio(bio, &name, &header, &data, &len) == 1) out.assign(data, data + len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    BIO_free(bio);
    return out;
}

inline EVP_PKEY_Ptr PemToPkey(const char* pem) {
    BIO* bio = BIO_new_mem_buf(pem, -1);
    EVP_PKEY_Ptr pkey(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return pkey;
}

// The library's traditional private-key DER of a key (what generation stores).
inline Bytes TraditionalDer(EVP_PKEY* pkey) {
    int len = i2d_PrivateKey(pkey, nullptr);
    Bytes out(len > 0 ? len : 0);
    unsigned char* p = out.data();
    if (len > 0) i2d_PrivateKey(pkey, &p);
    return out;
}

// Loads key material through the factory as a key blob would hand it over.
inline keymaster_error_t Load(const keymaster::AsymmetricKeyFactory& factory, const Bytes& der,
                              const AuthorizationSet& auths, std::unique_ptr<keymaster::Key>* key) {
    KeyMaterialBlob material(der.data(), der.size());
    return factory.LoadKey(material, AuthorizationSet(), auths, AuthorizationSet(), key);
}

// Exported SubjectPublicKeyInfo of a loaded key, parsed by OpenSSL.
inline Bytes ExportSpki(const keymaster::Key& key) {
    uint8_t* data = nullptr;
    size_t size = 0;
    if (key.ExportKeyMaterial(KM_KEY_FORMAT_X509, &data, &size) != KM_ERROR_OK) return Bytes();
    Bytes out(data, data + size);
    delete[] data;
    return out;
}
inline EVP_PKEY_Ptr PublicKeyOf(const keymaster::Key& key) {
    Bytes spki = ExportSpki(key);
    const unsigned char* p = spki.data();
    return EVP_PKEY_Ptr(d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size())));
}

// Result of driving one operation: the first error, the output of finish and
// the total input consumed.
struct OpResult {
    keymaster_error_t error = KM_ERROR_OK;
    Bytes output;
    size_t consumed = 0;
    // Where the error happened: "create", "begin", "update" or "finish".
    std::string stage;
};

// Creates, begins, updates (one call per chunk) and finishes an operation.
inline OpResult RunOperation(const keymaster::OperationFactory& factory, const keymaster::Key& key,
                    const AuthorizationSet& begin_params, const std::vector<Bytes>& chunks,
                    const Bytes& signature = Bytes()) {
    OpResult r;
    std::unique_ptr<keymaster::Operation> op;
    r.error = factory.CreateOperation(key, begin_params, &op);
    if (r.error != KM_ERROR_OK) {
        EXPECT_EQ(nullptr, op);
        r.stage = "create";
        return r;
    }
    AuthorizationSet out_params;
    r.error = op->Begin(begin_params, &out_params);
    if (r.error != KM_ERROR_OK) {
        r.stage = "begin";
        return r;
    }
    for (const Bytes& chunk : chunks) {
        Buffer input(chunk.data(), chunk.size());
        Buffer output;
        size_t consumed = 0;
        r.error = op->Update(AuthorizationSet(), input, &out_params, &output, &consumed);
        if (r.error != KM_ERROR_OK) {
            r.stage = "update";
            return r;
        }
        r.consumed += consumed;
    }
    Buffer sig(signature.data(), signature.size());
    Buffer output;
    r.error = op->Finish(AuthorizationSet(), sig, &out_params, &output);
    if (r.error != KM_ERROR_OK) {
        r.stage = "finish";
        return r;
    }
    r.output.assign(output.peek_read(), output.peek_read() + output.available_read());
    EXPECT_EQ(KM_ERROR_OK, op->Abort());
    return r;
}

inline Bytes RandomBytes(size_t n) {
    Bytes v(n);
    if (n > 0) RAND_bytes(v.data(), static_cast<int>(n));
    return v;
}

// Has: some captured line is `message` or ends with ": " + message.
class LogCapture : public testing_support::LogCapture {
  public:
    bool Has(const std::string& message) const {
        return EndsWith(": " + message) ||
               Any([&](const std::string& line) { return line == message; });
    }
};

}  // namespace asym_test

#endif  // TESTS_SUPPORT_ASYM_FIXTURE_H_
