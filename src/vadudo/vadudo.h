// Client of the Vadudo extranet API: a client's invoices, an invoice's PDF address, the PDF
// download with its repairs, the deletion of downloaded files, and the totals read from a PDF.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace vadudo {

// Credentials sent with every portal request; written once at start-up.
inline std::string TokenID;
inline std::string TokenSecret;

// The production portal; VADUDO_BASE_URL replaces it at start-up (staging, local tests).
inline constexpr const char* kDefaultBaseURL = "https://extranet.vadudo.fr/api/public/";
inline std::string BaseURL = kDefaultBaseURL;

struct Facture {
  std::string IDFacture;
  std::string Periode;
  std::string NumFacture;
  std::string DateFacture;
  std::string Client;
  std::string RefClientVadudo;
  std::string Operateur;
  std::string RaisonSociale;
  std::string URL;  // JSON key "token": empty when the invoice has no document
};

using Factures = std::vector<Facture>;

// A download is written to its path with this suffix and renamed when whole; a process killed
// mid-download leaves that file behind.
inline constexpr std::string_view kPartialSuffix = ".part";

struct FactureURL {
  std::string URL;  // JSON key "url": the absolute address of the PDF
  // Fetches the PDF and writes it at `path` (".pdf" appended unless it already ends so).
  // Fails on an error status, a body that is empty or HTML, a path holding a NUL byte, or the
  // file system's refusal. A failed download leaves no file behind: the bytes go to the path
  // with kPartialSuffix, removed on failure, and replace the file at the path only when whole.
  errors::Status DownloadPDF(const std::string& path) const;
};

// The invoices of one client, in the portal's order. Fails with "clientID vide" for an empty id
// (nothing sent), an error status, a transport failure or a body that is not the expected JSON.
errors::Result<Factures> GetFactures(const std::string& clientID);
// The download address of one invoice, by its invoice number; fails as GetFactures does.
errors::Result<FactureURL> GetFactureURL(const std::string& factureID);

// Deletes every path in parallel, ignoring failures; returns when all are done.
void CleanFile(const std::vector<std::string>& paths);

struct Totals {
  double ttc = 0;
  double ht = 0;
};
errors::Result<Totals> ExtractTotalFromPDF(const std::string& filename);

}  // namespace vadudo
