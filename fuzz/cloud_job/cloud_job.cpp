// The cloud print job reader and the conversion of its document (a receipt
// payload, a station ticket or an amendment in the backend's formats) into
// what is printed. The first byte picks the entry point.

#include "internal/modules/print/cloud/cloud_job.h"

#include <string>
#include <string_view>

#include "fuzz/fuzz_target.h"

VIZA_FUZZ_TARGET(cloud_job) {
  viza::fuzz::Input in(data, size);
  std::uint8_t which = in.Byte() % 3;
  std::string_view text = in.Rest();
  switch (which) {
    case 0: {
      auto job = viza::print::ParseCloudJob(text);
      if (!job.ok()) break;
      job->LocalKey();
      auto receipt = viza::print::CloudJobReceipt(*job, "Fuzz Store");
      if (receipt.ok()) viza::fuzz::Returned(receipt->Validate());
      viza::print::IsTalvoStationTicket(job->PayloadFormat, job->Payload);
      auto stored = viza::print::MarshalCloudJob(*job);
      if (!stored.ok()) break;
      // Writing makes the text valid UTF-8, so the first write may change a
      // job; from then on a job must read back and write out the same.
      auto back = viza::print::ParseCloudJob(*stored);
      viza::fuzz::Check(back.ok(), "a written job does not read back", *stored);
      auto again = viza::print::MarshalCloudJob(*back);
      viza::fuzz::Check(again.ok() && *again == *stored, "a written job drifts when rewritten",
                        *stored);
      break;
    }
    case 1:
      viza::fuzz::Returned(viza::print::ConvertTalvoStationTicket(text));
      break;
    default:
      viza::fuzz::Returned(viza::print::ConvertTalvoAmendment(text));
      break;
  }
  return 0;
}
