// SCRAM for the client: the messages of RFC 5802 with the gs2 header "n,," (no channel
// binding), the keys derived with OpenSSL.
#include "session/scram.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <charconv>
#include <climits>
#include <utility>
#include <vector>

namespace fleet::session::scram {
namespace {

// Used twice, and both uses must agree: it opens the client's first message as it stands, and the
// final message repeats it in base64 as "c=biws". Its length also tells clientFinal how much to
// cut off to get the bare first message.
constexpr std::string_view kGs2Header = "n,,";

// Every value but Sha1 selects SHA-256, here and in mechanismName: a further hash must be added to
// both, and kMaxDigest must hold its digest.
const EVP_MD* digestOf(Hash hash) {
  return hash == Hash::Sha1 ? EVP_sha1() : EVP_sha256();
}

// Wipes a key when it goes out of scope.
template <std::size_t N>
struct Key {
  std::array<unsigned char, N> bytes{};
  // OPENSSL_cleanse rather than memset, which the compiler may drop for an object about to die. As
  // a destructor it also covers the early error returns.
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// The user name as a saslname: "=" and "," escaped.
std::string saslName(std::string_view user) {
  std::string out;
  out.reserve(user.size());
  // One pass, so an escape's own "=" is not escaped again: "a=b,c" becomes "a=3Db=2Cc". A bare
  // comma would end the attribute early.
  for (char c : user) {
    if (c == '=')
      out += "=3D";
    else if (c == ',')
      out += "=2C";
    else
      out += c;
  }
  return out;
}

// `out` must have room for a whole digest of `md`; the length that HMAC reports is not passed on.
bool hmac(const EVP_MD* md, const unsigned char* key, std::size_t keySize, std::string_view data,
          unsigned char* out) {
  unsigned int size = 0;
  return HMAC(md, key, static_cast<int>(keySize),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), out,
              &size) != nullptr;
}

// The comma-separated attributes of a SCRAM message, each "x=value".
std::vector<std::string_view> attributes(std::string_view message) {
  // The views point into the message's text, which must outlive them. Empty pieces are kept:
  // "r=x,,i=1" gives three, and an empty message gives one empty piece.
  std::vector<std::string_view> out;
  while (true) {
    const auto comma = message.find(',');
    out.push_back(message.substr(0, comma));
    if (comma == std::string_view::npos) break;
    message.remove_prefix(comma + 1);
  }
  return out;
}

bool isAttribute(std::string_view a, char name) {
  return a.size() >= 2 && a[0] == name && a[1] == '=';
}

}  // namespace

std::string_view mechanismName(Hash hash) {
  return hash == Hash::Sha1 ? "SCRAM-SHA-1" : "SCRAM-SHA-256";
}

std::string base64Encode(std::string_view data) {
  // Four characters for every three bytes begun: 20 bytes give 28 characters, 32 give 44.
  // EVP_EncodeBlock also writes a terminating zero, which falls on the string's own terminator.
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  const Error bad("invalid base64");
  if (text.size() % 4 != 0) return bad;
  std::size_t fill = 0;
  // Checked here because EVP_DecodeBlock is laxer: it skips white space at the ends and counts the
  // fill as data. Once a "=" is seen, only another may follow, so "QQ=A" is refused.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (c == '=') {
      if (i + 2 < text.size()) return bad;  // "=" only in the last two places
      ++fill;
    } else if (!alphabet || fill > 0) {
      return bad;
    }
  }
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return bad;
  // EVP_DecodeBlock returns three bytes for each four characters, fill included: "QQ==" gives 3,
  // less 2 for the fill, which leaves the one byte "A".
  out.resize(static_cast<std::size_t>(n) - fill);
  return out;
}

Result<std::string> makeNonce() {
  // 18 is a multiple of three, so the base64 has no "=" fill, and its alphabet has no comma that
  // could split the attribute.
  unsigned char bytes[18];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Error("no random bytes for the SCRAM nonce");
  return base64Encode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

Client::Client(Hash hash, std::string_view user, std::string_view password, std::string nonce)
    : hash_(hash), user_(user), password_(password), nonce_(std::move(nonce)) {}

Client::~Client() {
  // The keys of clientFinal wipe themselves when it returns, and the password is only a view of
  // the caller's bytes; the expected signature is what stays in the client until now.
  OPENSSL_cleanse(serverSignature_.data(), serverSignature_.size());
}

std::string Client::clientFirst() const {
  return std::string(kGs2Header) + "n=" + saslName(user_) + ",r=" + nonce_;
}

Result<std::string> Client::clientFinal(std::string_view serverFirst) {
  const std::string_view name = mechanismName(hash_);
  auto refused = [&](std::string_view why) {
    return Error(std::string(name) + ": the server's first message " + std::string(why));
  };
  const auto attrs = attributes(serverFirst);
  // Tested before the shape of the message: an extension stands in the first place, where the next
  // check would call it merely malformed.
  if (!attrs.empty() && isAttribute(attrs[0], 'm'))
    return refused("asks for an extension that this client does not know");
  if (attrs.size() < 3 || !isAttribute(attrs[0], 'r') || !isAttribute(attrs[1], 's') ||
      !isAttribute(attrs[2], 'i'))
    return refused("is malformed");
  const std::string_view nonce = attrs[0].substr(2);
  // An equal length is refused too: the server must have added a part of its own.
  if (nonce.size() <= nonce_.size() || nonce.substr(0, nonce_.size()) != nonce_)
    return refused("does not extend the client's nonce");
  auto salt = base64Decode(attrs[1].substr(2));
  // "s=" passes as an attribute and decodes without an error, hence the test for an empty salt.
  if (!salt || salt->empty()) return refused("has no valid salt");
  const std::string_view count = attrs[2].substr(2);
  int iterations = 0;
  const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), iterations);
  // The order matters: an empty count fails in from_chars, so front() is reached only with text
  // there. The end test refuses "4096x", the range test "-1", and the last one "04096"; a number
  // too large for int fails through ec.
  if (ec != std::errc() || end != count.data() + count.size() || iterations < 1 ||
      count.front() == '0')
    return refused("has no valid iteration count");

  const EVP_MD* md = digestOf(hash_);
  const auto size = static_cast<std::size_t>(EVP_MD_get_size(md));
  // Sized for the larger digest; only the first `size` bytes are used, 20 for SHA-1 and 32 for
  // SHA-256.
  Key<kMaxDigest> salted, clientKey, storedKey, clientSignature, serverKey;
  const Error failed(std::string(name) + ": the keys could not be derived");
  if (PKCS5_PBKDF2_HMAC(password_.data(), static_cast<int>(password_.size()),
                        reinterpret_cast<const unsigned char*>(salt->data()),
                        static_cast<int>(salt->size()), iterations, md, static_cast<int>(size),
                        salted.bytes.data()) != 1)
    return failed;
  if (!hmac(md, salted.bytes.data(), size, "Client Key", clientKey.bytes.data()) ||
      !hmac(md, salted.bytes.data(), size, "Server Key", serverKey.bytes.data()))
    return failed;
  unsigned int digestSize = 0;
  if (EVP_Digest(clientKey.bytes.data(), size, storedKey.bytes.data(), &digestSize, md, nullptr) !=
      1)
    return failed;

  std::string withoutProof = "c=" + base64Encode(kGs2Header) + ",r=" + std::string(nonce);
  const std::string clientFirstBare = clientFirst().substr(kGs2Header.size());
  // Both sides sign this text, so it must match what went over the wire byte for byte: the
  // server's message goes in as received, and clientFirst builds the same text again from the
  // unchanged user and nonce.
  const std::string authMessage =
      clientFirstBare + "," + std::string(serverFirst) + "," + withoutProof;
  if (!hmac(md, storedKey.bytes.data(), size, authMessage, clientSignature.bytes.data()) ||
      !hmac(md, serverKey.bytes.data(), size, authMessage, serverSignature_.data()))
    return failed;
  // Set only after both signatures succeeded; until then verifyServerFinal refuses every
  // signature.
  signed_ = true;

  Key<kMaxDigest> proof;
  // XOR hides the client key behind the signature: 0x5a ^ 0x0f gives 0x55, and a server that
  // computes the same signature gets 0x5a back, hashes the result and compares it with its stored
  // key.
  for (std::size_t i = 0; i < size; ++i)
    proof.bytes[i] = clientKey.bytes[i] ^ clientSignature.bytes[i];
  std::string encoded =
      base64Encode(std::string_view(reinterpret_cast<const char*>(proof.bytes.data()), size));
  // Appended only now, since the signed text must end before the proof.
  withoutProof += ",p=";
  withoutProof += encoded;
  OPENSSL_cleanse(encoded.data(), encoded.size());
  return withoutProof;
}

// Needs a successful clientFinal first, which leaves the signature to compare with. A server's
// "e=" is reported with its own text; any other failure gives one common error.
Error Client::verifyServerFinal(std::string_view serverFinal) {
  const std::string name(mechanismName(hash_));
  const auto attrs = attributes(serverFinal);
  if (!attrs.empty() && isAttribute(attrs[0], 'e'))
    return Error(name + ": the server refused the proof: " + std::string(attrs[0].substr(2)));
  const Error wrong(name + ": the server's signature is wrong: the server is not trusted");
  if (!signed_ || attrs.empty() || !isAttribute(attrs[0], 'v')) return wrong;
  auto signature = base64Decode(attrs[0].substr(2));
  const auto size = static_cast<std::size_t>(EVP_MD_get_size(digestOf(hash_)));
  // The length is tested first, because the comparison reads `size` bytes from both sides.
  // CRYPTO_memcmp takes the same time wherever the first difference lies.
  if (!signature || signature->size() != size ||
      CRYPTO_memcmp(signature->data(), serverSignature_.data(), size) != 0)
    return wrong;
  return {};
}

}  // namespace fleet::session::scram
