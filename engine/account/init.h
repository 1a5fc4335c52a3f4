// Start-up of module account.
#pragma once

namespace account {

// Registers the key and signature interfaces with the codec (PrivKey, PubKey, Signature, each
// with its Ed25519 kind under byte 0x01) and initialises libsodium. Idempotent; must run
// before any thread reads or writes a key. Called by the start-up function, and by tests.
void Init();

}  // namespace account
