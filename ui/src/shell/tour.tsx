// The tour lives in src/tour; the frame imports it from here.
export { TourProvider, useTour, type TourApi } from '../tour/TourProvider';
