// The certificate list the selection dialogs show: one row of texts per
// candidate certificate, in the candidates' order, so that the position the
// dialog answers is the position of the candidate.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "kelvane_dialog/rules.h"
#include "platform/certificate.h"

using QoDlgCertificateList = std::vector<kelvane::dialog::CertificateEntry>;

// Builds the list from `count` certificates. 0, 5005 for a null array or a
// null or unparsed certificate, 5002 when memory runs out (logged; nothing
// of the list is kept).
[[nodiscard]] int qoxCAPISelectCertificate(const qo::platform::Certificate* const* certificates,
                                           std::size_t count, QoDlgCertificateList& out);

// The texts of one certificate (subject and issuer in the X.500 form with
// "; " between the parts, validity in local time, serial number in
// upper-case hexadecimal...).
kelvane::dialog::CertificateEntry QoDlg_CertificateEntry(const qo::platform::Certificate& cert);

// SHA-1 of the DER as upper-case hexadecimal.
std::string QoDlg_Thumbprint(const qo::platform::Certificate& cert);
