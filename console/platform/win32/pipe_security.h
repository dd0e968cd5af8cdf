#pragma once

// Security attributes whose access list lets in the current user and the system, and nobody
// else. The default list of a pipe also lets in every other user of the machine with read
// access, and with it a stranger could take the status pipe's one connection.

#include <windows.h>

#include <cstdint>
#include <vector>

#include "platform/system_text.h"
#include "unique_handle.h"

namespace platform {

class PipeSecurity {
 public:
  PipeSecurity() {
    ::ZeroMemory(&m_descriptor, sizeof m_descriptor);
    ::ZeroMemory(&m_attributes, sizeof m_attributes);
  }
  PipeSecurity(const PipeSecurity&) = delete;
  PipeSecurity& operator=(const PipeSecurity&) = delete;

  // False, with the system's reason, when the list cannot be made.
  bool Make(SystemError& error) {
    auto fail = [&error] {
      error.code = ::GetLastError();
      return false;
    };
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return fail();
    const UniqueHandle ownedToken(token);
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) return fail();
    m_user.assign(size, 0);
    if (!::GetTokenInformation(token, TokenUser, m_user.data(), size, &size)) return fail();
    const PSID user = reinterpret_cast<TOKEN_USER*>(m_user.data())->User.Sid;

    DWORD systemSize = SECURITY_MAX_SID_SIZE;
    m_system.assign(systemSize, 0);
    if (!::CreateWellKnownSid(WinLocalSystemSid, nullptr, m_system.data(), &systemSize)) {
      return fail();
    }
    const PSID system = m_system.data();

    const DWORD aceBytes = sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD);
    const DWORD aclSize =
        sizeof(ACL) + 2 * aceBytes + ::GetLengthSid(user) + ::GetLengthSid(system);
    // A DWORD-aligned buffer, as an access list must be.
    m_acl.assign((aclSize + sizeof(DWORD) - 1) / sizeof(DWORD), 0);
    auto* acl = reinterpret_cast<ACL*>(m_acl.data());
    if (!::InitializeAcl(acl, aclSize, ACL_REVISION)) return fail();
    if (!::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, user)) return fail();
    if (!::AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, system)) return fail();
    if (!::InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION)) {
      return fail();
    }
    if (!::SetSecurityDescriptorDacl(&m_descriptor, /* bDaclPresent */ TRUE, acl,
                                     /* bDaclDefaulted */ FALSE)) {
      return fail();
    }
    m_attributes.nLength = sizeof m_attributes;
    m_attributes.lpSecurityDescriptor = &m_descriptor;
    m_attributes.bInheritHandle = FALSE;
    return true;
  }

  // Valid while the object lives, once Make has succeeded.
  SECURITY_ATTRIBUTES* Attributes() { return &m_attributes; }

 private:
  std::vector<uint8_t> m_user;    // the token's TOKEN_USER, which holds the user's SID
  std::vector<uint8_t> m_system;  // the system's SID
  std::vector<DWORD> m_acl;
  SECURITY_DESCRIPTOR m_descriptor;
  SECURITY_ATTRIBUTES m_attributes;
};

}  // namespace platform
