// The invoice record as Salesforce holds it, shared by both write modes and the look-ups.
#pragma once

#include "crmlink/crmlink.h"
#include "salesforce/salesforce.h"

namespace salesforce::internal {

// A new Facture_Vadudo__c record on `c` holding the invoice's fields (not its id or name).
crmlink::SObject NewFactureRecord(crmlink::Client& c, const Facture& facture);

// Whether a record read with its ContentDocumentLinks holds a linked document: null when none.
// A nested result that is not done still says that one exists, so it is not followed.
bool HasLinkedDocument(const crmlink::SObject& record);

}  // namespace salesforce::internal
