// The request types of every method in the server's schema, in a fixed
// order (files, then services, then methods), for the fuzzer's selector
// byte and the seed writer.
#pragma once

#include <set>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "proto/admin.pb.h"
#include "proto/navigation.pb.h"
#include "proto/routing.pb.h"

namespace message_codec_fuzz {

inline std::vector<const google::protobuf::Message*> request_prototypes() {
  std::vector<const google::protobuf::Message*> out;
  std::set<const google::protobuf::Descriptor*> seen;
  for (const google::protobuf::FileDescriptor* file :
       {::routing::LoadGraphFileRequest::descriptor()->file(), ::navigation::PingRequest::descriptor()->file(),
        ::admin::GetHealthRequest::descriptor()->file()}) {
    for (int s = 0; s < file->service_count(); ++s) {
      for (int m = 0; m < file->service(s)->method_count(); ++m) {
        const google::protobuf::Descriptor* type = file->service(s)->method(m)->input_type();
        if (!seen.insert(type).second) continue;
        out.push_back(google::protobuf::MessageFactory::generated_factory()->GetPrototype(type));
      }
    }
  }
  return out;
}

}  // namespace message_codec_fuzz
