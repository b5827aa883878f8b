// What the widgets share process-wide, made once by main() (each test makes
// its own, with a ManualAnimationClock) and handed to the screens beside the
// services: the animation clock every animation and delay of the widgets runs
// on, the catalogue's picture loader and the one toast.
#pragma once

namespace trimbly {

class AnimationClock;
class GameImageLoader;
class Toasts;

struct UiKit {
    AnimationClock* clock = nullptr;
    GameImageLoader* images = nullptr;
    Toasts* toasts = nullptr;
};

}  // namespace trimbly
