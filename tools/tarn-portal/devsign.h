// The development keys: the discovery seed signs the discovery document and
// the release manifest, the token seed the access document and relay
// tokens. Both seeds are compiled in from tools/dev-keys; the signing
// itself is tools/signing's.
#pragma once
#include "signing/signing.h"

namespace tarn::portal {

using signing::publicKey;
using signing::Seed;
using signing::signDocument;

// The compiled-in seeds; null when one does not decode (the build supplies
// them, so that would be a broken build, answered with 500).
const Seed* discoverySeed();
const Seed* tokenSeed();

}  // namespace tarn::portal
