// The heap a decoded invoice list costs: every allocation of this binary is counted, so that a
// transient copy of the records shows as a peak above what the result keeps.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "vadudo/internal.h"

namespace {

std::atomic<long> heldBytes{0};
std::atomic<long> peakBytes{0};

void Note(long delta) {
  long now = heldBytes += delta;
  long peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  Note(static_cast<long>(malloc_usable_size(p)));
  return p;
}

void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  Note(-static_cast<long>(malloc_usable_size(p)));
  std::free(p);
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

// About `bytes` of invoices, each with every field the job reads.
std::string InvoiceList(std::size_t bytes) {
  std::string body = "[";
  for (int i = 0; body.size() < bytes; ++i) {
    if (i > 0) body += ",";
    const std::string n = std::to_string(i);
    body += R"({"id_facture":"F)" + n + R"(","periode":"03/2024","num_facture":"N)" + n +
            R"(","date_facture":"15/03/2024","client":"C001","refClientVadudo":"REF-001",)" +
            R"("operateur":"Vadudo","raisonSociale":"Garage Dupont & Fils",)" +
            R"("token":"https://extranet.vadudo.fr/doc/)" + n + R"("})";
  }
  return body + "]";
}

TEST(FacturesMemory, DecodingHoldsNoCopyBesideTheResult) {
  const std::string body = InvoiceList(std::size_t{8} << 20);
  const long before = heldBytes;
  peakBytes = before;
  auto factures = vadudo::decodeFactures(body);
  ASSERT_TRUE(factures.has_value()) << factures.error().message();
  ASSERT_GT(factures->size(), 30000u);
  const long kept = heldBytes - before;
  const long peak = peakBytes - before;
  // The parser's own buffers on top of the list, nothing of the list's size.
  EXPECT_LE(peak, kept + (long{1} << 20)) << "peak " << peak << " bytes, kept " << kept;
}

}  // namespace
