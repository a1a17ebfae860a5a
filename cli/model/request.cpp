/*
 * Declares how the request and pairing structs map to named record fields, one spec per struct.
 * Each spec is built the first time its record_spec() is called and the same object is returned
 * from then on. The names in quotes are the record's own, so renaming a C++ member leaves them
 * alone while changing a string changes the record.
 */
#include "cli/model/request.hpp"

namespace tavrin::model {

namespace rec = tavrin_platform::record;

const rec::Spec<Request>& Request::record_spec() {
  // Initialisation runs once even if threads race here. Nothing deletes the heap object, so the
  // reference stays valid for code that runs during static destruction.
  static const auto& spec = *new auto(rec::Spec<Request>::record("Request")
                               .required("id", &Request::id)
                               .required("verb", &Request::verb)
                               .required("requested_by", &Request::requested_by)
                               .defaulted("body", &Request::body)
                               .required("created_at", &Request::created_at));
  return spec;
}

const rec::Spec<Response>& Response::record_spec() {
  static const auto& spec = *new auto(rec::Spec<Response>::record("Response")
                               .required("request_id", &Response::request_id)
                               .defaulted("body", &Response::body)
                               .optional("error", &Response::error));
  return spec;
}

const rec::Spec<PairRequest>& PairRequest::record_spec() {
  static const auto& spec = *new auto(rec::Spec<PairRequest>::record("PairRequest")
                               .required("machine_pubkey", &PairRequest::machine_pubkey)
                               .required("box_pubkey", &PairRequest::box_pubkey)
                               .required("device", &PairRequest::device));
  return spec;
}

const rec::Spec<PairReply>& PairReply::record_spec() {
  // All four fields are required, unlike a Response, where the body is defaulted and the error
  // optional.
  static const auto& spec = *new auto(rec::Spec<PairReply>::record("PairReply")
                               .required("identity_pubkey", &PairReply::identity_pubkey)
                               .required("content_pubkey", &PairReply::content_pubkey)
                               .required("account_dek", &PairReply::account_dek)
                               .required("relay_url", &PairReply::relay_url));
  return spec;
}

}  // namespace tavrin::model
