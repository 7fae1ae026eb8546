function [img, lab] = zorpize_phantom(shape, seed, classes)
% ZORPIZE_PHANTOM  Synthetic head-like test image with known labels.
%   [img, lab] = zorpize_phantom([n1 n2 n3], seed)   (18 classes)
%   [img, lab] = zorpize_phantom(shape, seed, classes)
% An ellipsoid (label 1) holding spherical blobs of labels 2..classes-1, with an intensity that
% rises with the label (100 + 40*label, times a random gain) and a little noise; background 0.
% Coordinates run from -1 to 1 along every array axis. Deterministic for a given seed.
  if nargin < 3
    classes = 18;
  end
  rand('twister', seed);
  randn('state', seed);
  [x, y, z] = ndgrid(linspace(-1, 1, shape(1)), linspace(-1, 1, shape(2)), linspace(-1, 1, shape(3)));
  c = -0.1 + 0.2 * rand(1, 3);
  r = 0.7 + 0.25 * rand(1, 3);
  head = ((x - c(1)) / r(1)).^2 + ((y - c(2)) / r(2)).^2 + ((z - c(3)) / r(3)).^2 < 1;
  lab = uint8(head);
  order = 1 + randperm(classes - 2);
  count = randi([6, classes - 2]);
  for l = order(1:count)
    bc = -0.45 + 0.9 * rand(1, 3);
    br = 0.12 + 0.18 * rand();
    blob = ((x - bc(1)).^2 + (y - bc(2)).^2 + (z - bc(3)).^2 < br^2) & head;
    lab(blob) = l;
  end
  gain = 0.5 + 1.5 * rand();
  img = zeros(shape);
  inside = lab > 0;
  img(inside) = (100 + 40 * double(lab(inside))) * gain;
  img = img + 5 * randn(shape) .* inside;
end
