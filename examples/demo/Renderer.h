// Pictures of the demo scenes, drawn with cairo: shaded triangles in painter's
// order, ropes as thick lines with dots, a floor grid and soft shadows.
#pragma once

#include <cairo.h>

#include <string>
#include <vector>

namespace Demo
{
struct Point3
{
    double x = 0, y = 0, z = 0;
};

struct Colour
{
    double r = 0, g = 0, b = 0;
};

// A perspective camera looking from `eye` at `target`, y up.
struct Camera
{
    Point3 eye{0, 1.5, 4};
    Point3 target{0, 1, 0};
    double fovDegrees = 40;
};

// What one snapshot of a scene shows. Indices refer to `points`.
struct Drawing
{
    std::vector<Point3> points;

    struct Surface
    {
        std::vector<int> triangles; // three indices each, counter-clockwise = front
        Colour front;
        Colour back;
    };
    struct Line
    {
        std::vector<int> indices; // a polyline through these points
        Colour colour;
        double width = 0.02;  // world units, drawn with perspective (at least one pixel)
        double dotRadius = 0; // world units; > 0: a dot at every point of the line
    };
    struct Segment
    {
        Point3 a, b;
        Colour colour;
        double width = 0.02; // world units
    };
    struct Label
    {
        Point3 at;
        std::string text;
    };

    // A particle drawn as a shaded ball of its radius (fluids).
    struct Ball
    {
        int index = 0;
        double radius = 0.01; // world units
        Colour colour;
    };

    // A fluid particle drawn as an ellipsoid: the centre and its three
    // semi-axes (world units, mutually perpendicular; any may be zero-length
    // only if all are, which draws nothing). Shaded by the ellipsoid's own
    // surface normals, so a flattened one at a liquid surface reads as a piece
    // of that surface.
    struct Ellipsoid
    {
        Point3 centre;
        Point3 axes[3];
        Colour colour;
    };
    // A small round fleck drawn on top of what is at its depth (spray, foam).
    struct Speck
    {
        Point3 at;
        double radius = 0.005; // world units, at least half a pixel
        Colour colour{1, 1, 1};
        double opacity = 1;
    };

    // Optional shading normals for the first normals.size() points (a host's
    // render normals); the other points are shaded with area-weighted normals
    // of the triangles around them.
    std::vector<Point3> normals;
    std::vector<Surface> surfaces;
    std::vector<Line> lines;
    std::vector<Ball> balls;
    std::vector<Ellipsoid> ellipsoids;
    std::vector<Speck> specks;
    std::vector<Segment> segments; // fixed scenery: flag pole, balloon string
    std::vector<Label> labels;
};

struct View
{
    Camera camera;
    double floorY = 0;
    double floorHalfExtent = 2; // the grid covers [-e, e] in x and z around the camera target
    double gridSpacing = 0.25;
};

// Draws `drawing` into the rectangle (x, y, w, h) of `cr`.
void DrawScene(cairo_t* cr, const Drawing& drawing, const View& view, double x, double y, double w, double h);

// One picture of the last frame with a title line. Returns false (and says why
// on stderr) if the file could not be written.
bool WritePicture(const std::string& path, const Drawing& drawing, const View& view, const std::string& title,
                  int width = 960, int height = 720);

// A contact sheet: the snapshots side by side, each captioned.
bool WriteStrip(const std::string& path, const std::vector<Drawing>& frames,
                const std::vector<std::string>& captions, const View& view, const std::string& title,
                int cellWidth = 320, int cellHeight = 260);
} // namespace Demo
