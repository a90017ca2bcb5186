/*
 * Gives each credential source its fixed word; a value outside the named ones reads as "keychain".
 */
#include "qx/providers/credential_store.hpp"

namespace qx::providers {

std::string_view credential_source_word(CredentialSource source) noexcept {
    switch (source) {
        case CredentialSource::Account: return "account";
        case CredentialSource::Env: return "env";
        case CredentialSource::Keychain: return "keychain";
    }
    return "keychain";
}

}  // namespace qx::providers
