#pragma once

// The contexts of the graph editing and scene request families, owned together by the
// controller (their ports filled beside each family, controller/graph/*Ports.cpp and
// controller/notifications/NotificationPorts.cpp; registered in RegisterUiRequests).

#include "controller/graph/GraphStructureRequests.h"
#include "controller/graph/NodeEditRequests.h"
#include "controller/graph/NodeResourceRequests.h"
#include "controller/graph/SceneRequests.h"
#include "controller/graph/SignalPathTestRequests.h"
#include "controller/graph/SplitRequests.h"
#include "controller/notifications/NotificationRequests.h"

namespace tonewell {

struct GraphRequestContexts {
    SceneRequestContext scenes;
    NodeEditRequestContext nodes;
    NodeResourceRequestContext nodeResources;
    GraphStructureRequestContext structure;
    SplitRequestContext splits;
    SignalPathTestRequestContext signalPathTest;
    NotificationRequestContext notifications;
};

} // namespace tonewell
