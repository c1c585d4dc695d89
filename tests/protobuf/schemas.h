// The schemas the tests share: every scalar type (proto3), nesting, repeated
// fields, maps, oneofs and proto3 optional, and a proto2 file with required
// fields, explicit packing, a group and an enum without a zero; proto2
// extensions at file level and inside a message.
#pragma once

inline const char *kProto3 = R"(
syntax = "proto3";
package t;
enum Color { RED = 0; GREEN = 1; BLUE = 2; }
message Scalars {
  int32 i32 = 1; int64 i64 = 2; uint32 u32 = 3; uint64 u64 = 4;
  sint32 s32 = 5; sint64 s64 = 6; bool b = 7; Color color = 8;
  fixed32 f32 = 9; fixed64 f64 = 10; sfixed32 sf32 = 11; sfixed64 sf64 = 12;
  float fl = 13; double db = 14; string str = 15; bytes raw = 16;
}
message Inner { int32 id = 1; string name = 2; }
message Outer {
  Inner inner = 1;
  repeated int32 nums = 2;
  repeated string tags = 3;
  repeated Inner items = 4;
  map<string, int32> counts = 5;
  map<int32, Inner> byid = 6;
  oneof choice { string text = 7; int32 number = 8; }
  optional int32 maybe = 9;
  repeated sint64 zz = 10 [packed = false];
  repeated double dbls = 11;
  repeated Color colors = 12;
  message Deep { Inner leaf = 1; }
  Deep deep = 13;
  int32 big = 536870911;
}
message Node { Node next = 1; int32 v = 2; }
)";

inline const char *kProto2 = R"(
syntax = "proto2";
package p2;
message Old {
  enum Kind { A = 1; B = 2; }
  required int32 id = 1;
  optional string name = 2 [default = "x"];
  repeated int32 unpacked = 3;
  repeated int32 packed = 4 [packed = true];
  optional group Grp = 5 { optional int32 a = 6; }
  optional Kind kind = 7;
  optional int32 zero = 8;
}
)";

inline const char *kExtensions = R"(
syntax = "proto2";
package ex;
message Base { optional int32 a = 1; extensions 100 to 200; }
extend Base { optional string note = 100; repeated int32 marks = 101; }
message Holder {
  extend Base { optional Holder holder = 102; }
  optional int32 h = 1;
}
)";
