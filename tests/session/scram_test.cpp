// The SCRAM client against the published exchanges, the server messages it must refuse,
// strict base64 and the nonce.
#include "session/scram.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace fleet::session::scram {
namespace {

// Feeds fixed message texts to the SCRAM client, with no server involved, and checks what it
// answers or refuses. An exchange runs in order: clientFirst(), then clientFinal() with the
// server's first message, then verifyServerFinal() with its last. The latter returns an error that
// is false when the signature is right. The published exchanges cover both hashes from end to end;
// the other tests aim at one step each, and at the base64 and nonce helpers.
struct Exchange {
  const char* name;
  Hash hash;
  const char* nonce;
  const char* clientFirst;
  const char* serverFirst;
  const char* clientFinal;
  const char* serverFinal;
};

// RFC 5802 section 5 and RFC 7677 section 3: user "user", password "pencil".
const Exchange kExchanges[] = {
    {"RFC 5802 SCRAM-SHA-1", Hash::Sha1, "fyko+d2lbbFgONRv9qkxdawL",
     "n,,n=user,r=fyko+d2lbbFgONRv9qkxdawL",
     "r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=4096",
     "c=biws,r=fyko+d2lbbFgONRv9qkxdawL3rfcNHYJY1ZVvWVs7j,p=v0X8v3Bz2T0CJGbJQyF0X+HI4Ts=",
     "v=rmF9pqV8S7suAoZWja4dJRkFsKQ="},
    {"RFC 7677 SCRAM-SHA-256", Hash::Sha256, "rOprNGfwEbeRWgbNEkqO",
     "n,,n=user,r=rOprNGfwEbeRWgbNEkqO",
     "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096",
     "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
     "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=",
     "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="},
};

TEST(Scram, PublishedExchangesGiveTheirProofsAndAcceptOnlyTheirServerSignatures) {
  for (const auto& x : kExchanges) {
    SCOPED_TRACE(x.name);
    // The nonce is passed in, not drawn by makeNonce(), so the proof can be compared character for
    // character.
    Client client(x.hash, "user", "pencil", x.nonce);
    EXPECT_EQ(client.clientFirst(), x.clientFirst);
    auto final = client.clientFinal(x.serverFirst);
    ASSERT_TRUE(final) << final.error().text();
    EXPECT_EQ(*final, x.clientFinal);
    EXPECT_FALSE(client.verifyServerFinal(x.serverFinal))
        << client.verifyServerFinal(x.serverFinal).text();

    // One bit off in the signature, the client's own proof sent back, nothing, or a
    // signature of another length: not the server that knows the password.
    std::string flipped = x.serverFinal;
    // Index 2 is the first character after "v=". It becomes 'A', or 'B' if it was 'A' already, so
    // the text differs but keeps its length and stays valid base64.
    flipped[2] = flipped[2] == 'A' ? 'B' : 'A';
    const std::string proof =
        std::string(x.clientFinal).substr(std::string(x.clientFinal).find("p=") + 2);
    const std::string name(mechanismName(x.hash));
    for (const std::string& wrong :
         {flipped, "v=" + proof.substr(0, proof.size() - 4) + "AAA=", std::string(),
          std::string("v=AAAA"), std::string("v=not base64")}) {
      SCOPED_TRACE(wrong);
      EXPECT_EQ(client.verifyServerFinal(wrong).text(),
                name + ": the server's signature is wrong: the server is not trusted");
    }
    // An "e=" message is the server's own refusal, so its reason is passed on instead of being
    // reported as a bad signature.
    EXPECT_EQ(client.verifyServerFinal("e=invalid-proof").text(),
              name + ": the server refused the proof: invalid-proof");
  }
}

TEST(Scram, ServerSignatureIsRefusedBeforeAnyProofWasMade) {
  Client client(Hash::Sha256, "user", "pencil", "rOprNGfwEbeRWgbNEkqO");
  // The signature is the genuine published one, but without clientFinal() the client has nothing
  // computed to compare it with and must return an error.
  EXPECT_TRUE(client.verifyServerFinal(kExchanges[1].serverFinal));
}

TEST(Scram, UserNamesAreEscaped) {
  Client client(Hash::Sha1, "a=b,c", "p", "n");
  // A bare comma would end the n= attribute. The '=' of an escape must not be escaped again, or
  // "=2C" would turn into "=3D2C".
  EXPECT_EQ(client.clientFirst(), "n,,n=a=3Db=2Cc,r=n");
}

TEST(Scram, ServerFirstMessagesThatCannotBeTrustedAreRefused) {
  const std::string base = "SCRAM-SHA-1: the server's first message ";
  // The client's nonce is "abc" and an acceptable server nonce is longer and starts with it, as
  // "abcXYZ" does; "abc" alone is refused because the server added nothing. An empty salt needs
  // its own check, since base64Decode() accepts empty text. The last count, 99999999999, does not
  // fit in 32 bits.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"m=ext,r=abcXYZ,s=QSXCR+Q6sek8bf92,i=4096",
       "asks for an extension that this client does not know"},
      {"r=abcXYZ,s=QSXCR+Q6sek8bf92", "is malformed"},
      {"s=QSXCR+Q6sek8bf92,r=abcXYZ,i=4096", "is malformed"},
      {"", "is malformed"},
      {"r=abc,s=QSXCR+Q6sek8bf92,i=4096", "does not extend the client's nonce"},
      {"r=xbcXYZ,s=QSXCR+Q6sek8bf92,i=4096", "does not extend the client's nonce"},
      {"r=abcXYZ,s=,i=4096", "has no valid salt"},
      {"r=abcXYZ,s=QSX*,i=4096", "has no valid salt"},
      {"r=abcXYZ,s=QSXCR+Q6sek8bf92,i=0", "has no valid iteration count"},
      {"r=abcXYZ,s=QSXCR+Q6sek8bf92,i=-1", "has no valid iteration count"},
      {"r=abcXYZ,s=QSXCR+Q6sek8bf92,i=12x", "has no valid iteration count"},
      {"r=abcXYZ,s=QSXCR+Q6sek8bf92,i=99999999999", "has no valid iteration count"},
  };
  for (const auto& [message, why] : cases) {
    SCOPED_TRACE(message);
    // A new client for each message, so no refusal can depend on the one before it.
    Client client(Hash::Sha1, "user", "pencil", "abc");
    auto final = client.clientFinal(message);
    ASSERT_FALSE(final);
    EXPECT_EQ(final.error().text(), base + why);
  }
  // Extensions after the iteration count are passed over.
  Client client(Hash::Sha1, "user", "pencil", "abc");
  EXPECT_TRUE(client.clientFinal("r=abcXYZ,s=QSXCR+Q6sek8bf92,i=1,x=future"));
}

TEST(Scram, Base64IsStrict) {
  // nullopt marks text that must be refused: wrong length, too much or misplaced padding, white
  // space, or '-' from the URL-safe alphabet. "AAEC/w==" gives the bytes 0, 1, 2 and 255; its
  // length is passed explicitly because the first byte is NUL.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"", std::string()},
      {"YQ==", std::string("a")},
      {"YWI=", std::string("ab")},
      {"YWJj", std::string("abc")},
      {"AAEC/w==", std::string("\0\1\2\xff", 4)},
      {"YQ=", std::nullopt},
      {"Y===", std::nullopt},
      {"YQ==YWJj", std::nullopt},
      {"Y Q==", std::nullopt},
      {"YQ\n==", std::nullopt},
      {"YW-j", std::nullopt},
  };
  for (const auto& [text, decoded] : cases) {
    SCOPED_TRACE(text);
    auto got = base64Decode(text);
    ASSERT_EQ(got.ok(), decoded.has_value());
    if (decoded) {
      EXPECT_EQ(*got, *decoded);
      // Encoding the result must give the input back, so each accepted text is also the one form
      // the encoder produces.
      EXPECT_EQ(base64Encode(*got), text);
    }
  }
}

TEST(Scram, NoncesAreFreshPrintableAndCommaFree) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto nonce = makeNonce();
    ASSERT_TRUE(nonce);
    EXPECT_EQ(nonce->size(), 24u);
    // A comma would end the r= attribute that carries the nonce.
    EXPECT_EQ(nonce->find(','), std::string::npos);
    for (char c : *nonce) EXPECT_TRUE(c > 0x20 && c < 0x7f);
    seen.insert(*nonce);
  }
  // The set drops duplicates, so a size of 50 means that no nonce came up twice.
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace fleet::session::scram
