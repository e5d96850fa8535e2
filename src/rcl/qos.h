#pragma once

// Quality of service of publishers, subscriptions and service endpoints.
//
//   QoS{}                                    keep last 10, reliable, volatile (the ROS default
//                                            for topics and services)
//   QoS::KeepLast(1, Reliability::kBestEffort)  the robot's pose, map, plan and scan topics
//
// Deadline, lifespan and liveliness stay at the middleware's defaults.

#include <cstddef>

namespace tarn::rcl {

enum class History { kKeepLast, kKeepAll };
enum class Reliability { kReliable, kBestEffort };
enum class Durability { kVolatile, kTransientLocal };

struct QoS {
  History history = History::kKeepLast;
  size_t depth = 10;  // for keep-last; 0 is taken as 1
  Reliability reliability = Reliability::kReliable;
  Durability durability = Durability::kVolatile;

  static QoS KeepLast(size_t depth, Reliability reliability = Reliability::kReliable,
                      Durability durability = Durability::kVolatile) {
    return QoS{History::kKeepLast, depth, reliability, durability};
  }
};

// The ROS 2 default for services: keep last 10, reliable, volatile.
inline QoS ServicesDefaultQoS() { return QoS{}; }

}  // namespace tarn::rcl
