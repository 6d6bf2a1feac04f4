// The demo scenes: each builds its particles and constraints with QuorHost.h,
// changes what a host changes between frames (winds, pressure, pin positions),
// and describes what to draw.
#pragma once

#include "QuorHost.h"
#include "Renderer.h"

#include <memory>
#include <string>
#include <vector>

namespace Demo
{
class Scene
{
public:
    Scene(int capacity, int substeps, float frameTime);
    virtual ~Scene() = default;
    Scene(const Scene&) = delete;
    Scene& operator=(const Scene&) = delete;

    virtual const char* Name() const = 0;
    virtual const char* Description() const = 0;
    // Called before frame `frame` (0-based) of `frameCount`, at simulated time `time`.
    virtual void BeforeFrame(int frame, int frameCount, float time);
    // Called after frame `frame` has been simulated and its render state
    // produced: the place for host work that reads the frame's result.
    virtual void AfterFrame(int frame, int frameCount, float time);
    // The render state of the last frame, ready to draw.
    virtual Drawing Draw() const = 0;
    virtual View GetView() const = 0;
    // Largest relative elongation of the scene's length constraints, as text.
    virtual std::string MaxStretch() const = 0;
    // What changes over the run besides time (for captions), or empty.
    virtual std::string Status() const;

    QuorHost::Simulation& Sim() { return m_simulation; }
    const QuorHost::Simulation& Sim() const { return m_simulation; }
    QuorHost::FrameDriver& Driver() { return m_driver; }

protected:
    // Renderable positions of the first `count` particles as drawing points.
    std::vector<Point3> RenderPoints(int count) const;
    // Defaults shared by the scenes (see Scene.cpp).
    void UseCommonParameters(float gravityY, float damping);

    QuorHost::Simulation m_simulation;
    QuorHost::FrameDriver m_driver;
};

const std::vector<std::string>& SceneNames();
// Null for a name that is not in SceneNames().
std::unique_ptr<Scene> MakeScene(const std::string& name);
} // namespace Demo
