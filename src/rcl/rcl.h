#pragma once

// Our ROS 2 client layer on Cyclone DDS, all of it:
//   node.h      contexts (arguments, domain id) and nodes
//   topic.h     publishers and subscriptions
//   service.h   service clients and servers
//   wait.h      wait sets and guard conditions
//   qos.h       quality of service
//   cdr.h       CDR of generated C messages through their introspection type supports
//   names.h     ROS names, DDS topic names, ROS_DOMAIN_ID
//   arguments.h ROS command-line arguments
//   fields.h    fields of any C message by path and text
//   loopback.h  DDS kept on this machine (tests, local runs)

#include "rcl/arguments.h"
#include "rcl/cdr.h"
#include "rcl/fields.h"
#include "rcl/loopback.h"
#include "rcl/names.h"
#include "rcl/node.h"
#include "rcl/qos.h"
#include "rcl/service.h"
#include "rcl/topic.h"
#include "rcl/wait.h"
